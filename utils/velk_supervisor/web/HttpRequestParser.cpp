/*
 * Fills an HttpRequest from Beast's parser callbacks. The start line sets method, uri and query,
 * each field is kept up to the cap, and body and chunk data are appended to the body.
 */
#include "web/HttpRequestParser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

HttpRequestParser::HttpRequestParser() {
    // Beast checks these limits itself and reports an error when a request exceeds them.
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
}

HttpRequest HttpRequestParser::release() {
    // This is read before the move: keep_alive() reflects the version and Connection header of the
    // request just parsed.
    _request.keepAlive = keep_alive();
    HttpRequest request = std::move(_request);
    _request = HttpRequest();
    return request;
}

void HttpRequestParser::on_request_impl(verb, string_view method_str, string_view target, int version,
                                        error_code&) {
    _version = version;
    _request.method.assign(method_str.data(), method_str.size());
    // The target is split at the first '?'. "/a?x=1?y" gives uri "/a" and query "x=1?y", and a
    // target ending in '?' leaves the query empty.
    size_t question = target.find('?');
    if (question == string_view::npos) {
        _request.uri.assign(target.data(), target.size());
    } else {
        _request.uri.assign(target.data(), question);
        _request.query.assign(target.data() + question + 1, target.size() - question - 1);
    }
}

void HttpRequestParser::on_response_impl(int, string_view, int, error_code& ec) {
    // Any status line is treated as an error.
    ec = boost::beast::http::error::bad_method;
}

void HttpRequestParser::on_field_impl(field name, string_view name_string, string_view value, error_code&) {
    // An HTTP/1.0 client does not wait for the interim answer.
    if (name == field::expect && _version >= 11 && boost::beast::iequals(value, "100-continue")) {
        _expectsContinue = true;
    }
    if (_request.headers.size() < HttpRequest::kMaxHeaders) {
        _request.headers.emplace_back(std::string(name_string.data(), name_string.size()),
                                      std::string(value.data(), value.size()));
    }
}

void HttpRequestParser::on_header_impl(error_code&) {}

void HttpRequestParser::on_body_init_impl(boost::optional<std::uint64_t> const& content_length, error_code&) {
    if (content_length) {
        _request.body.reserve(static_cast<size_t>(*content_length));
    }
}

std::size_t HttpRequestParser::on_body_impl(string_view body, error_code&) {
    _request.body.append(body.data(), body.size());
    return body.size();
}

void HttpRequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t HttpRequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
    _request.body.append(body.data(), body.size());
    return body.size();
}

void HttpRequestParser::on_finish_impl(error_code&) {}
