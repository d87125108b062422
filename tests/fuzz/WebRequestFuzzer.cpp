// Request parsing and routing of the web API over an in-memory connection,
// plus the form-variable and cookie lookups on the raw input. Nothing here
// can hold a valid session, so no handler starts processes or reboots.
#include <fcntl.h>
#include <qarn/QarnLogger.h>
#include <sanitizer/lsan_interface.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "CPUStats.h"
#include "SupervisorConfig.h"
#include "process/VelkManager.h"
#include "video/VideoRouter.h"
#include "web/HttpRequestParser.h"
#include "web/RequestFields.h"
#include "web/WebApi.h"

namespace {

struct Rig {
    Rig() {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        qarnLoggerFileDescriptor = null;
        qarnErrorFileDescriptor = null;
        char dir[] = "/tmp/velk-web-fuzz-XXXXXX";
        root = mkdtemp(dir);
        options = std::make_shared<SupervisorOptions>();
        config = std::make_shared<SupervisorConfig>(root + "/config.json");
        // Never run: tasks posted here stay queued.
        pool = std::make_shared<boost::asio::io_context>();
        cpuStats = std::make_shared<CPUStats>();
        manager =
            std::make_unique<VelkManager>(pool, cpuStats, std::make_shared<VideoRouter>(), nullptr, options);
        WebApi::Paths paths;
        paths.usersDirectory = root + "/";
        paths.sessionsDirectory = root + "/";
        paths.versionFile = root + "/version";
        // The corpus' Host values, so that its requests reach the handlers.
        WebApi::Limits limits;
        limits.allowedHosts = {"a", "aa", "box", "d"};
        api = std::make_unique<WebApi>(paths, *pool, *config, *manager, *cpuStats, *options, limits);
    }

    ~Rig() {
        // The rig is a static, destroyed after this thread's per-thread JSON
        // writers: the stores must not write their files through them now.
        __lsan_ignore_object(api.release());
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string root;
    std::shared_ptr<SupervisorOptions> options;
    std::shared_ptr<SupervisorConfig> config;
    std::shared_ptr<boost::asio::io_context> pool;
    std::shared_ptr<CPUStats> cpuStats;
    std::unique_ptr<VelkManager> manager;
    std::unique_ptr<WebApi> api;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    std::string input(reinterpret_cast<const char*>(data), size);
    RequestFields::getHttpVar(input, "data%5Buser%5D", 256);
    RequestFields::findCookie(input, "token");

    // The input as a connection's byte stream, in pieces of up to 97 bytes.
    std::string pending;
    size_t offset = 0;
    while (offset < size || !pending.empty()) {
        HttpRequestParser parser;
        parser.eager(true);
        boost::beast::error_code ec;
        while (!parser.is_done()) {
            if (pending.empty() || ec == boost::beast::http::error::need_more) {
                if (offset >= size) {
                    return 0;
                }
                size_t piece = std::min<size_t>(97, size - offset);
                pending.append(input, offset, piece);
                offset += piece;
            }
            ec = {};
            size_t used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec && ec != boost::beast::http::error::need_more) {
                return 0;
            }
        }
        HttpRequest request = parser.release();
        request.peer = "127.0.0.1";  // one client: its failed logins are throttled
        rig.api->handle(request);
        if (!request.keepAlive) {
            return 0;
        }
    }
    return 0;
}
