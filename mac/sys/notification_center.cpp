#include "mac/sys/notification_center.h"

namespace lumen::mac {

NotificationCenter& NotificationCenter::Default() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::AddObserver(std::string name, const void* sender,
                                                          Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  Token token = next_++;
  entries_.push_back({token, std::move(name), sender, std::make_shared<Observer>(std::move(observer))});
  return token;
}

void NotificationCenter::RemoveObserver(Token token) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::Post(const Notification& notification) {
  // Observers run without the lock held, so that one may add or remove observers or post again.
  std::vector<std::shared_ptr<Observer>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_)
      if (e.name == notification.name && (!e.sender || e.sender == notification.object))
        targets.push_back(e.observer);
  }
  for (const auto& observer : targets) (*observer)(notification);
}

}  // namespace lumen::mac
