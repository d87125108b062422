// A writer of the Prometheus text exposition format, version 0.0.4: each
// family is one "# HELP" and one "# TYPE" line followed by its samples.
#pragma once

#include <string>
#include <utility>
#include <vector>

class PrometheusText {
public:
    typedef std::vector<std::pair<std::string, std::string>> Labels;

    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // Starts a family; its samples must follow before the next family.
    void family(const char* name, const char* type, const char* help);
    void sample(const char* name, const Labels& labels, double value);
    void sample(const char* name, double value) { sample(name, Labels(), value); }

    const std::string& text() const { return _text; }

    // Label values: backslash, double quote and line feed escaped.
    static std::string escapeLabelValue(const std::string& value);
    // Whole numbers without a fraction, others with full precision; NaN, +Inf, -Inf.
    static std::string formatValue(double value);

private:
    std::string _text;
};
