#include "process/LaunchResult.h"

void LaunchResult::setPending(std::future<Json::Value> future) {
    std::lock_guard<std::mutex> lock(_mutex);
    _future = std::move(future);
}

void LaunchResult::set(const Json::Value& value) {
    std::lock_guard<std::mutex> lock(_mutex);
    _status = value;
}

Json::Value LaunchResult::fetch() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_future.valid()) {
        _status = _future.get();
    }
    return _status;
}

Json::Value LaunchResult::current() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _status;
}
