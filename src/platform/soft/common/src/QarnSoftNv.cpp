#include "QarnSoftNv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Injection {
    std::string call;
    int64_t use;
    int code;
};

struct State {
    std::mutex mutex;
    bool parsed = false;                      // guarded by mutex
    std::vector<Injection> injections;        // guarded by mutex
    std::map<std::string, int64_t> uses;      // guarded by mutex
    std::map<std::string, int64_t> counters;  // guarded by mutex

    int dump(const char* path) {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& c : counters)
                text += c.first + " " + std::to_string(c.second) + "\n";
        }
        FILE* f = std::fopen(path, "we");
        if (!f)
            return -1;
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        ok = std::fclose(f) == 0 && ok;
        return ok ? 0 : -1;
    }
};

// Never destroyed: the other soft libraries may still count from their own exit-time destructors.
State& state() {
    static State* s = new State();
    return *s;
}

// Constructed when the library is loaded, so destroyed at exit after the objects of the libraries and
// programs that depend on it: the dump sees their last counts, and happens even when nothing was counted.
struct ExitDump {
    ExitDump() { state(); }
    ~ExitDump() {
        const char* path = std::getenv("QARN_SOFT_COUNTERS_FILE");
        if (path && *path)
            state().dump(path);
    }
};
const ExitDump exitDump;

bool parseInt(const std::string& text, int64_t* out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// Calls are named without the ABI version suffix that the CUDA headers add ("cuMemAlloc_v2" is
// "cuMemAlloc"), so either spelling selects the call.
std::string baseName(const std::string& name) {
    size_t v = name.rfind("_v");
    if (v == std::string::npos || v + 2 >= name.size())
        return name;
    for (size_t i = v + 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return name;
    }
    return name.substr(0, v);
}

// Entries that do not read "name:N:code" with N >= 1 are ignored.
void parseInjections(State& s) {
    s.injections.clear();
    s.parsed = true;
    const char* list = std::getenv("QARN_SOFT_FAIL");
    if (!list)
        return;
    std::string all(list);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos)
            comma = all.size();
        std::string entry = all.substr(pos, comma - pos);
        pos = comma + 1;
        size_t c1 = entry.find(':');
        size_t c2 = c1 == std::string::npos ? c1 : entry.find(':', c1 + 1);
        if (c2 == std::string::npos)
            continue;
        Injection inj;
        int64_t code = 0;
        inj.call = baseName(entry.substr(0, c1));
        if (inj.call.empty() || !parseInt(entry.substr(c1 + 1, c2 - c1 - 1), &inj.use) || inj.use < 1 ||
            !parseInt(entry.substr(c2 + 1), &code))
            continue;
        inj.code = static_cast<int>(code);
        s.injections.push_back(inj);
    }
}

}  // namespace

extern "C" {

const char* qarnSoftSetting(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : def;
}

int64_t qarnSoftSettingInt(const char* name, int64_t def) {
    const char* v = std::getenv(name);
    int64_t out = 0;
    if (!v || !parseInt(v, &out))
        return def;
    return out;
}

int qarnSoftShouldFail(const char* call, int* code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.parsed)
        parseInjections(s);
    int64_t use = ++s.uses[call];
    for (const Injection& inj : s.injections) {
        if (inj.use == use && inj.call == call) {
            if (code)
                *code = inj.code;
            return 1;
        }
    }
    return 0;
}

int64_t qarnSoftCallCount(const char* call) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.uses.find(call);
    return it == s.uses.end() ? 0 : it->second;
}

void qarnSoftReload(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.uses.clear();
    parseInjections(s);
}

void qarnSoftCounterAdd(const char* name, int64_t delta) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.counters[name] += delta;
}

int64_t qarnSoftCounterGet(const char* name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.counters.find(name);
    return it == s.counters.end() ? 0 : it->second;
}

void qarnSoftCountersReset(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& c : s.counters)
        c.second = 0;
}

int qarnSoftCountersDump(const char* path) {
    return state().dump(path);
}

}  // extern "C"
