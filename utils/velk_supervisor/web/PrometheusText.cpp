/*
 * Appends exposition text to one growing string. family writes a family's HELP and TYPE lines, and
 * each sample writes "name{label="value",...} value" on its own line. Label values and numbers
 * pass through the two static formatters, so callers hand in raw text and plain doubles.
 */
#include "web/PrometheusText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

void PrometheusText::family(const char* name, const char* type, const char* help) {
    // Help texts are our own constants: no backslash or line feed to escape.
    _text.append("# HELP ").append(name).append(" ").append(help).append("\n");
    _text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void PrometheusText::sample(const char* name, const Labels& labels, double value) {
    _text.append(name);
    if (!labels.empty()) {
        _text.push_back('{');
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) {
                _text.push_back(',');
            }
            // Label names are written as given, and only values are escaped; for example, a"b
            // becomes a\"b.
            _text.append(labels[i].first)
                .append("=\"")
                .append(escapeLabelValue(labels[i].second))
                .append("\"");
        }
        _text.push_back('}');
    }
    _text.push_back(' ');
    _text.append(formatValue(value)).push_back('\n');
}

std::string PrometheusText::escapeLabelValue(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                escaped.append("\\\\");
                break;
            case '"':
                escaped.append("\\\"");
                break;
            case '\n':
                escaped.append("\\n");
                break;
            default:
                escaped.push_back(c);
        }
    }
    return escaped;
}

std::string PrometheusText::formatValue(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buffer[32];
    // Whole numbers below 2^53 in magnitude are exact in a double, so "%.0f" prints every digit
    // without exponent or fraction: 1e15 prints as 1000000000000000 rather than 1e+15, and 32
    // bytes hold those 16 digits and a sign.
    if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
        snprintf(buffer, sizeof buffer, "%.0f", value);
        return buffer;
    }
    // The shortest text that reads back as the same double.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}
