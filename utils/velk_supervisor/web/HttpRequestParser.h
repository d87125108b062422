// Beast's HTTP/1.1 request parser filling an HttpRequest: header block at most
// 8192 bytes, at most 40 header fields kept, body at most kBodyLimit bytes
// (a form-encoded configuration of 1 MiB fits). A request beyond a limit is an
// error, after which the connection is closed.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include "web/HttpRequest.h"

class HttpRequestParser : public boost::beast::http::basic_parser<true> {
public:
    static constexpr std::uint32_t kHeaderLimit = 8192;
    static constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;

    HttpRequestParser();

    // The request once is_done(); leaves this parser empty.
    HttpRequest release();
    // An HTTP/1.1 request with "Expect: 100-continue": its client waits for
    // the interim answer before it sends the body.
    bool expectsContinue() const { return _expectsContinue; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;
    using verb = boost::beast::http::verb;
    using field = boost::beast::http::field;

    void on_request_impl(verb method, string_view method_str, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
    void on_field_impl(field name, string_view name_string, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(boost::optional<std::uint64_t> const& content_length, error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    HttpRequest _request;
    int _version = 11;
    bool _expectsContinue = false;
};
