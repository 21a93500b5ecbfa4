#pragma once
// An in-process notification centre: observers are called synchronously, on the thread that
// posts, in the order they were added.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mac/sys/value.h"

namespace lumen::mac {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender
  Dictionary user_info;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = std::uint64_t;

  static NotificationCenter& Default();

  // `sender` nullptr observes the name from any sender.
  Token AddObserver(std::string name, const void* sender, Observer observer);
  void RemoveObserver(Token token);
  void Post(const Notification& notification);

 private:
  struct Entry {
    Token token;
    std::string name;
    const void* sender;
    std::shared_ptr<Observer> observer;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  Token next_ = 1;
};

}  // namespace lumen::mac
