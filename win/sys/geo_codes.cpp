/*
 * Answers GetGeoInfo for GEO_ISO2 and GEO_ISO3 by looking up a two-letter territory in a fixed ISO
 * 3166-1 string table. The territory is normalised to two uppercase ASCII letters and then
 * compared with each entry's first two characters. The matching entry's two- or three-letter part
 * is copied into the caller's string.
 */
#include "win/sys/system_info.h"

#include <string_view>

// The ISO country codes, from our own table on every platform: the platform's geo database
// answers by its own location ids, and the caller has a territory's two letters.
namespace lumen::win {

namespace {

// ISO 3166-1: each entry is the two-letter code followed by the three-letter code.
constexpr std::string_view kIsoCountries =
    "ADAND AEARE AFAFG AGATG AIAIA ALALB AMARM AOAGO AQATA ARARG ASASM ATAUT AUAUS AWABW AXALA "
    "AZAZE BABIH BBBRB BDBGD BEBEL BFBFA BGBGR BHBHR BIBDI BJBEN BLBLM BMBMU BNBRN BOBOL BQBES "
    "BRBRA BSBHS BTBTN BVBVT BWBWA BYBLR BZBLZ CACAN CCCCK CDCOD CFCAF CGCOG CHCHE CICIV CKCOK "
    "CLCHL CMCMR CNCHN COCOL CRCRI CUCUB CVCPV CWCUW CXCXR CYCYP CZCZE DEDEU DJDJI DKDNK DMDMA "
    "DODOM DZDZA ECECU EEEST EGEGY EHESH ERERI ESESP ETETH FIFIN FJFJI FKFLK FMFSM FOFRO FRFRA "
    "GAGAB GBGBR GDGRD GEGEO GFGUF GGGGY GHGHA GIGIB GLGRL GMGMB GNGIN GPGLP GQGNQ GRGRC GSSGS "
    "GTGTM GUGUM GWGNB GYGUY HKHKG HMHMD HNHND HRHRV HTHTI HUHUN IDIDN IEIRL ILISR IMIMN ININD "
    "IOIOT IQIRQ IRIRN ISISL ITITA JEJEY JMJAM JOJOR JPJPN KEKEN KGKGZ KHKHM KIKIR KMCOM KNKNA "
    "KPPRK KRKOR KWKWT KYCYM KZKAZ LALAO LBLBN LCLCA LILIE LKLKA LRLBR LSLSO LTLTU LULUX LVLVA "
    "LYLBY MAMAR MCMCO MDMDA MEMNE MFMAF MGMDG MHMHL MKMKD MLMLI MMMMR MNMNG MOMAC MPMNP MQMTQ "
    "MRMRT MSMSR MTMLT MUMUS MVMDV MWMWI MXMEX MYMYS MZMOZ NANAM NCNCL NENER NFNFK NGNGA NINIC "
    "NLNLD NONOR NPNPL NRNRU NUNIU NZNZL OMOMN PAPAN PEPER PFPYF PGPNG PHPHL PKPAK PLPOL PMSPM "
    "PNPCN PRPRI PSPSE PTPRT PWPLW PYPRY QAQAT REREU ROROU RSSRB RURUS RWRWA SASAU SBSLB SCSYC "
    "SDSDN SESWE SGSGP SHSHN SISVN SJSJM SKSVK SLSLE SMSMR SNSEN SOSOM SRSUR SSSSD STSTP SVSLV "
    "SXSXM SYSYR SZSWZ TCTCA TDTCD TFATF TGTGO THTHA TJTJK TKTKL TLTLS TMTKM TNTUN TOTON TRTUR "
    "TTTTO TVTUV TWTWN TZTZA UAUKR UGUGA UMUMI USUSA UYURY UZUZB VAVAT VCVCT VEVEN VGVGB VIVIR "
    "VNVNM VUVUT WFWLF WSWSM YEYEM YTMYT ZAZAF ZMZMB ZWZWE ";

}  // namespace

uint32_t GetGeoInfo(const std::wstring& territory, int geoType, std::wstring& out) {
  // out is cleared first, so every failure leaves it empty.
  out.clear();
  // Only a territory of exactly two characters and the two ISO types are accepted; anything else
  // returns kErrorInvalidParameter.
  if (territory.size() != 2 || (geoType != GEO_ISO2 && geoType != GEO_ISO3)) return kErrorInvalidParameter;
  char code[2];
  for (int i = 0; i < 2; ++i) {
    wchar_t c = territory[static_cast<size_t>(i)];
    // Lowercase ASCII letters are folded to upper case, so "de" matches like "DE". Any character
    // that is not a letter fails.
    if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
    if (c < L'A' || c > L'Z') return kErrorInvalidParameter;
    code[i] = static_cast<char>(c);
  }
  // Each entry takes six characters (two letters, three letters and a space), so entries start at
  // multiples of 6. The test at + 5 <= size keeps the three-letter part in range. For example,
  // "de" matches entry "DEDEU", and GEO_ISO3 returns "DEU".
  for (size_t at = 0; at + 5 <= kIsoCountries.size(); at += 6) {
    if (kIsoCountries[at] != code[0] || kIsoCountries[at + 1] != code[1]) continue;
    // GEO_ISO2 returns the table's own two letters, which equal the uppercased input.
    const std::string_view found = geoType == GEO_ISO2 ? kIsoCountries.substr(at, 2) : kIsoCountries.substr(at + 2, 3);
    out.assign(found.begin(), found.end());
    return 0;
  }
  // A well-formed code that is not in the table, such as "ZZ", fails the same way as malformed
  // input.
  return kErrorInvalidParameter;
}

}  // namespace lumen::win
