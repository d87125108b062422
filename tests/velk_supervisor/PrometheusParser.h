// A strict reader of the Prometheus text exposition format 0.0.4, as far as
// the supervisor writes it: every family has one "# HELP" and one "# TYPE"
// line before its samples, samples of a family are contiguous, names and label
// names are well formed, label values use only the \\, \" and \n escapes, no
// series repeats, every value parses, and every line ends with a line feed.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace prom {

// One sample line: the metric name, its labels by name with escapes already resolved, and the
// parsed value.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// The text of the family's HELP line, its TYPE word, and its samples in the order they were read.
struct Family {
    std::string help;
    std::string type;
    std::vector<Sample> samples;
};

// Families are keyed by metric name, so two families can never share a name; parse rejects a
// second HELP for the same name.
struct Exposition {
    std::map<std::string, Family> families;

    // The value of the one sample of `name` whose labels include `labels`.
    double value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
        // A sample matches when every requested label is present with an equal value, and labels
        // beyond those asked for are ignored. An empty map therefore matches every sample of the
        // family. Asking {"name_id":"a"} of a family with one series per name_id finds one sample;
        // asking with {} throws once the family has two samples.
        const Sample* found = nullptr;
        auto family = families.find(name);
        if (family != families.end()) {
            for (const Sample& sample : family->second.samples) {
                bool match = true;
                for (const auto& label : labels) {
                    auto it = sample.labels.find(label.first);
                    match = match && it != sample.labels.end() && it->second == label.second;
                }
                if (match) {
                    if (found) {
                        throw std::runtime_error("more than one sample of " + name);
                    }
                    found = &sample;
                }
            }
        }
        if (!found) {
            throw std::runtime_error("no sample of " + name);
        }
        return found->value;
    }
    // Gives false both when no sample matches and when more than one does, because value throws
    // std::runtime_error in either case.
    bool has(const std::string& name, const std::map<std::string, std::string>& labels) const {
        try {
            value(name, labels);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
};

// NaN, +Inf and -Inf are accepted only in exactly these spellings. Anything else must be a plain
// decimal before strtod sees it: "1.", ".5" and "-2e3" pass, while "inf", "0x10", "" and " 1"
// throw.
inline double parseValue(const std::string& text) {
    if (text == "NaN") {
        return NAN;
    }
    if (text == "+Inf") {
        return INFINITY;
    }
    if (text == "-Inf") {
        return -INFINITY;
    }
    static const std::regex number("[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?");
    if (!std::regex_match(text, number)) {
        throw std::runtime_error("bad value: " + text);
    }
    return std::strtod(text.c_str(), nullptr);
}

// Throws std::runtime_error naming the first fault.
inline Exposition parse(const std::string& text) {
    static const std::regex metricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const std::regex labelName("[a-zA-Z_][a-zA-Z0-9_]*");
    static const std::set<std::string> types = {"counter", "gauge", "histogram", "summary", "untyped"};
    // Once non-empty text is known to end in '\n', find inside the loop always succeeds, so end is
    // never npos. An empty text skips the loop and returns an empty Exposition.
    if (!text.empty() && text.back() != '\n') {
        throw std::runtime_error("the last line has no line feed");
    }
    Exposition out;
    // Set only by HELP. TYPE and sample lines must name it, so a family's lines run unbroken after
    // its HELP; returning to an earlier family fails, because its HELP would repeat.
    std::string current;  // family whose samples may follow
    // The keys of the series seen so far: the name, then each label as written, in line order.
    std::set<std::string> series;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            throw std::runtime_error("empty line");
        }
        if (line[0] == '#') {
            std::smatch m;
            // The help text is the rest of the line after one space and may be empty.
            if (std::regex_match(line, m, std::regex("# HELP ([^ ]+) (.*)"))) {
                if (!std::regex_match(m[1].str(), metricName) || out.families.count(m[1])) {
                    throw std::runtime_error("bad or repeated HELP: " + line);
                }
                current = m[1];
                out.families[current].help = m[2];
            } else if (std::regex_match(line, m, std::regex("# TYPE ([^ ]+) ([a-z]+)"))) {
                // TYPE must name the family of the HELP just read, may appear only once for it,
                // and must be one of the five known types.
                if (m[1] != current || !types.count(m[2]) || !out.families[current].type.empty()) {
                    throw std::runtime_error("TYPE without its HELP or of an unknown type: " + line);
                }
                out.families[current].type = m[2];
            } else {
                throw std::runtime_error("unknown comment: " + line);
            }
            continue;
        }
        Sample sample;
        size_t pos = 0;
        // The name runs up to the first '{' or space, or to the end of the line.
        while (pos < line.size() && line[pos] != '{' && line[pos] != ' ') {
            ++pos;
        }
        sample.name = line.substr(0, pos);
        // The name must equal the current family's name exactly, with no suffix, and the family
        // must already have its TYPE.
        if (!std::regex_match(sample.name, metricName) || sample.name != current ||
            out.families[current].type.empty()) {
            throw std::runtime_error("sample outside its family: " + line);
        }
        std::string key = sample.name + "{";
        if (pos < line.size() && line[pos] == '{') {
            ++pos;
            while (true) {
                size_t equals = line.find('=', pos);
                if (equals == std::string::npos) {
                    throw std::runtime_error("bad labels: " + line);
                }
                std::string name = line.substr(pos, equals - pos);
                // Rejects a malformed label name, a label repeated within one sample, and a value
                // that does not open with '"'.
                if (!std::regex_match(name, labelName) || sample.labels.count(name) ||
                    equals + 1 >= line.size() || line[equals + 1] != '"') {
                    throw std::runtime_error("bad label name: " + line);
                }
                pos = equals + 2;
                std::string value;
                while (true) {
                    if (pos >= line.size()) {
                        throw std::runtime_error("unterminated label value: " + line);
                    }
                    char c = line[pos++];
                    if (c == '"') {
                        break;
                    }
                    if (c == '\\') {
                        // A backslash at the end of the line reads as '\0' and fails as a bad
                        // escape.
                        char e = pos < line.size() ? line[pos++] : '\0';
                        if (e == '\\' || e == '"') {
                            value += e;
                        } else if (e == 'n') {
                            value += '\n';
                        } else {
                            throw std::runtime_error("bad escape: " + line);
                        }
                    } else {
                        value += c;
                    }
                }
                sample.labels[name] = value;
                key += name + "=" + value + ",";
                if (pos < line.size() && line[pos] == ',') {
                    ++pos;
                    continue;
                }
                if (pos < line.size() && line[pos] == '}') {
                    ++pos;
                    break;
                }
                throw std::runtime_error("bad label list: " + line);
            }
        }
        // The value must follow exactly one space. "x 1" yields "1", but "x  1" and "x 1 1700"
        // leave text that parseValue rejects.
        if (pos >= line.size() || line[pos] != ' ') {
            throw std::runtime_error("no value: " + line);
        }
        sample.value = parseValue(line.substr(pos + 1));
        if (!series.insert(key).second) {
            throw std::runtime_error("repeated series: " + line);
        }
        out.families[current].samples.push_back(sample);
    }
    // Catches a HELP whose TYPE never came, including one on the last line.
    for (const auto& family : out.families) {
        if (family.second.type.empty()) {
            throw std::runtime_error("family without TYPE: " + family.first);
        }
    }
    return out;
}

}  // namespace prom
