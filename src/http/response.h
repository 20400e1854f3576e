#pragma once
// The response every handler produces, and the body type behind it: either
// text the response owns or a view of static data (the embedded web app),
// written without a copy.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional.hpp>

namespace vantri::http {

struct ResponseBody {
  class value_type {
   public:
    value_type() = default;
    // Static data that outlives every response (no copy is made).
    static value_type Static(std::string_view data) {
      value_type v;
      v.static_ = data;
      v.isStatic_ = true;
      return v;
    }
    void assign(std::string text) {
      owned_ = std::move(text);
      isStatic_ = false;
    }
    std::string_view view() const { return isStatic_ ? static_ : std::string_view(owned_); }

   private:
    std::string owned_;
    std::string_view static_;
    bool isStatic_ = false;
  };

  static std::uint64_t size(const value_type& body) { return body.view().size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      std::string_view v = body_.view();
      if (done_ || v.empty()) return boost::none;
      done_ = true;
      return std::make_pair(const_buffers_type(v.data(), v.size()), false);
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

using Response = boost::beast::http::response<ResponseBody>;
using Status = boost::beast::http::status;

// Defined here so that subsystems which answer exchanges (the lane relay)
// need no link to the HTTP server.

// A response with this body; Content-Type only when given (an empty body never has one).
inline Response MakeResponse(Status status, std::string_view contentType, std::string body) {
  Response res{status, 11};
  if (!contentType.empty() && !body.empty()) {
    res.set(boost::beast::http::field::content_type, contentType);
  }
  res.body().assign(std::move(body));
  return res;
}

// No body, no Content-Type.
inline Response EmptyResponse(Status status) { return Response{status, 11}; }

// The plain-text error form: text/plain; charset=utf-8, X-Content-Type-Options
// nosniff, the message and a line feed.
inline Response PlainTextError(Status status, std::string_view message) {
  Response res = MakeResponse(status, "text/plain; charset=utf-8", std::string(message) + "\n");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace vantri::http
