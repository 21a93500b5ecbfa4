#pragma once
// The Windows system error codes the sys layer answers with, by their Windows values, so that a
// page or a caller sees the number the platform would give. The registry keeps its own LONG-typed
// names, as the registry functions return LONG.
#include <cerrno>
#include <cstdint>

namespace lumen::win {

inline constexpr std::uint32_t kErrorFileNotFound = 2;         // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kErrorPathNotFound = 3;         // ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t kErrorAccessDenied = 5;         // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kErrorWriteFault = 29;          // ERROR_WRITE_FAULT
inline constexpr std::uint32_t kErrorInvalidParameter = 87;    // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kErrorDiskFull = 112;           // ERROR_DISK_FULL
inline constexpr std::uint32_t kErrorAlreadyExists = 183;      // ERROR_ALREADY_EXISTS
inline constexpr std::uint32_t kErrorFilenameExcedRange = 206; // ERROR_FILENAME_EXCED_RANGE
inline constexpr std::uint32_t kErrorRegistryQuotaLimit = 613; // ERROR_REGISTRY_QUOTA_LIMIT
inline constexpr std::uint32_t kErrorNotFound = 1168;          // ERROR_NOT_FOUND

// Windows' own text for the codes above where a caller shows it to a person.
inline constexpr const char* kErrorRegistryQuotaLimitText =
    "{Low On Registry Space} The system has reached the maximum size allowed for the system part "
    "of the registry. Additional storage requests will be ignored.";

// What Windows reports when creating, writing or renaming a file fails for the reason `error`
// gives; `otherwise` for a reason it has no closer code for.
inline std::uint32_t FileErrorFromErrno(int error, std::uint32_t otherwise) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kErrorAccessDenied;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOSPC:
#ifdef EDQUOT  // no disk quotas in the Windows C runtime's numbers
    case EDQUOT:
#endif
      return kErrorDiskFull;
    default: return otherwise;
  }
}

}  // namespace lumen::win
