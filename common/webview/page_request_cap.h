#pragma once
// How many bridge requests each page of the window may have inside the bridge at once. A page
// that sends thousands together would otherwise queue them all in front of its own next request
// (the Windows handlers run one at a time); past the cap a request is answered at once with 429,
// and the ones inside still finish. Used on the main loop only.
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace lumen::webview {

inline constexpr unsigned kMaxBridgeRequestsPerPage = 64;

class PageRequestCap {
 public:
  explicit PageRequestCap(unsigned perPage) : perPage_(perPage), counts_(std::make_shared<Counts>()) {}

  // Held while a request of the page is inside the bridge; the page's count goes down when the
  // last copy goes (which may outlive this object: the counts live as long as any slot).
  using Slot = std::shared_ptr<void>;

  // A slot for one more request of `page`, or none when the page has `perPage` in already.
  Slot Take(std::uint64_t page) {
    unsigned& count = (*counts_)[page];
    if (count >= perPage_) {
      if (count == 0) counts_->erase(page);
      return nullptr;
    }
    ++count;
    auto counts = counts_;
    return Slot(reinterpret_cast<void*>(1), [counts, page](void*) {
      auto found = counts->find(page);
      if (found != counts->end() && --found->second == 0) counts->erase(found);
    });
  }
  unsigned InFlight(std::uint64_t page) const {
    auto found = counts_->find(page);
    return found == counts_->end() ? 0 : found->second;
  }

 private:
  using Counts = std::unordered_map<std::uint64_t, unsigned>;
  const unsigned perPage_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace lumen::webview
