/*
 * Builds the playlist by appending one entry per valid output muxer to a single string that always
 * starts with the "#EXTM3U" header. A root object is read as one instance configuration, and a
 * root array as elements that each hold one under "velk_config". Each check fails softly: a bad
 * element is logged and skipped, and the rest are still listed.
 */
#include "web/M3uPlaylist.h"

#include <qarn/QarnLogger.h>

namespace {

void addEntry(const char* caller, const std::string& url, const std::string& comment, std::string& text) {
    QARN_DBG("(%s) %s %s", caller, url.c_str(), comment.c_str());
    text += "#EXTINF:-1, " + comment + "\n" + url + "\n";
}

void addOutputs(const Json::Value& velkConfig, std::string& text) {
    // On a const value a missing key reads as null, so a configuration without "output_muxers" is
    // logged here and adds nothing.
    const Json::Value& muxers = velkConfig["output_muxers"];
    if (!muxers.isArray()) {
        QARN_ERR("Invalid json configuration: \"output_muxers\" must be an array type");
        return;
    }
    for (const Json::Value& muxer : muxers) {
        if (!muxer.isObject()) {
            QARN_ERR("Invalid json configuration: \"output_muxers\" element must be an object type");
        } else if (!muxer["url"].isString()) {
            QARN_ERR("Invalid json configuration: \"url\" must be a string type");
        } else if (!muxer["comment"].isString()) {
            QARN_ERR("Invalid json configuration: \"comment\" must be a string type");
        } else {
            addEntry("getM3u", muxer["url"].asString(), muxer["comment"].asString(), text);
        }
    }
}

}  // namespace

std::string buildM3uPlaylist(const Json::Value& root) {
    std::string text = "#EXTM3U\n";
    if (root.isObject()) {
        addOutputs(root, text);
    } else if (root.isArray()) {
        for (const Json::Value& element : root) {
            if (!element.isObject()) {
                QARN_ERR("Invalid json configuration: root array's element must be an object type");
            } else if (!element["velk_config"].isObject()) {
                QARN_ERR("Invalid json configuration: \"velk_config\" must be an object type");
            } else {
                addOutputs(element["velk_config"], text);
            }
        }
    } else {
        QARN_ERR("Invalid json configuration: root element must be an array or an object type");
    }
    return text;
}
