/*
 * Sends one HTTP request per call through a fresh libcurl easy handle and returns an HttpResponse
 * that holds either the status, reason, headers and body, or an HttpError with a message. send()
 * checks the request, configures the handle and runs curl_easy_perform. During the transfer
 * libcurl calls on_header, on_body, on_connected and on_progress, which all share one Transfer on
 * send's stack that points at the request and the response being filled. on_progress enforces
 * cancellation and the read time-out by aborting the transfer. classify and describe_failure then
 * turn the libcurl code plus the Transfer's flags into the error kind and its text.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace wrenfold {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, done once before the first handle. It is deliberately never
// undone: transcription workers may still be inside a transfer while the process exits, and
// curl_global_cleanup underneath them would crash.
bool curl_ready() {
    // The function-local static is initialised once, thread-safely, by the first caller. A failed
    // initialisation is remembered, and every later call returns false without retrying.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc == CURLE_OK;
}

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;

// ASCII case-insensitive comparison, used for header names. It matches "content-type" against
// "Content-Type".
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Header lines arrive from libcurl with their trailing CR LF, and trimming removes it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
    // Both pointers refer to locals of send() and are valid only while curl_easy_perform runs.
    HttpResponse* response = nullptr;
    const HttpRequest* request = nullptr;
    bool connected = false;
    Clock::time_point last_activity = Clock::now();
    // These are the byte counts on_progress saw last. Any change in them counts as activity.
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    // These flags are set by on_progress right before it aborts the transfer, so that classify and
    // describe_failure can tell the read time-out, the cancellation and other aborts apart.
    bool read_timed_out = false;
    bool cancelled = false;

    void touch() { last_activity = Clock::now(); }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // The whole body is buffered in memory. Returning the full count tells libcurl the data was
    // taken; any other value would abort the transfer.
    transfer->response->body.append(data, size * count);
    transfer->touch();
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // The blank line that ends a header block trims to empty and has no colon, so it is ignored.
    const std::string_view line = trim(std::string_view(data, size * count));
    transfer->touch();
    HttpResponse& response = *transfer->response;
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new header block (after "100 Continue", for instance):
        // only the final response's headers are kept.
        response.headers.clear();
        response.reason.clear();
        // "HTTP/1.1 404 Not Found" gives the reason "Not Found". "HTTP/2 200" has no second space,
        // so the reason stays empty here and send() fills it from standard_reason_phrase.
        const size_t first_space = line.find(' ');
        if (first_space != std::string_view::npos) {
            const size_t second_space = line.find(' ', first_space + 1);
            if (second_space != std::string_view::npos) {
                response.reason = std::string(trim(line.substr(second_space + 1)));
            }
        }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        // Repeated headers are all kept in arrival order. header() returns the first match.
        response.headers.push_back(
            {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return size * count;
}

// Called once the connection (and TLS) is up, right before the request goes out: from here on
// the read time-out applies.
int on_connected(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    // The read time-out is gated on this flag, so time spent connecting is limited only by the
    // connect time-out.
    transfer->connected = true;
    transfer->touch();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this often during a transfer and about once a second while it is idle. It is
// where the per-read time-out and the cancel flag are enforced: libcurl's own low-speed limit
// only has whole-second granularity.
int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now) {
    auto* transfer = static_cast<Transfer*>(user);
    // Cancellation is checked before activity, so it takes effect even while data is still
    // flowing. A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
    if (transfer->request->cancel != nullptr && transfer->request->cancel->load()) {
        transfer->cancelled = true;
        return 1;
    }
    // Any movement in either byte count restarts the idle clock.
    if (down_now != transfer->last_down || up_now != transfer->last_up) {
        transfer->last_down = down_now;
        transfer->last_up = up_now;
        transfer->touch();
        return 0;
    }
    // With a read time-out of 30000 ms, the first idle callback more than 30 s after the last
    // activity aborts the transfer. Given the roughly one-second idle calls, that lands within
    // about a second past the limit.
    if (transfer->connected &&
        Clock::now() - transfer->last_activity > transfer->request->timeouts.read) {
        transfer->read_timed_out = true;
        return 1;
    }
    return 0;
}

// Loopback addresses never go through a proxy, whatever the environment says: the sign-in
// callback and local development servers live there. The user's own no_proxy list still holds.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    // The lowercase variable is checked first, and the first non-empty one wins. A "*" disables
    // proxies for every host, loopback included.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            if (std::string_view(value) == "*") {
                return "*";
            }
            list += ",";
            list += value;
            break;
        }
    }
    return list;
}

HttpError classify(CURLcode code, const Transfer& transfer) {
    switch (code) {
        case CURLE_OK:
            return HttpError::NONE;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpError::COULD_NOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::TIMED_OUT;
        case CURLE_ABORTED_BY_CALLBACK:
            // read_timed_out is checked before cancelled. An abort with neither flag set counts as
            // OTHER.
            if (transfer.read_timed_out) {
                return HttpError::TIMED_OUT;
            }
            return transfer.cancelled ? HttpError::CANCELLED : HttpError::OTHER;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return HttpError::CONNECTION_LOST;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpError::TLS;
        default:
            return HttpError::OTHER;
    }
}

// libcurl's detailed message when there is one, unless it happens to quote anything the caller
// sent (a header value, the body, the URL's query): those may hold tokens or codes.
std::string describe_failure(CURLcode code, const char* detail, const Transfer& transfer) {
    const HttpRequest& request = *transfer.request;
    if (transfer.read_timed_out) {
        // A read time-out of 30000 ms gives "No response from the server within 30000 ms".
        return "No response from the server within " +
               std::to_string(request.timeouts.read.count()) + " ms";
    }
    if (transfer.cancelled) {
        return "Request cancelled";
    }
    // libcurl fills the error buffer only on some failures. Otherwise it stays zeroed, and the
    // generic text for the code is used.
    std::string text = detail;
    if (text.empty()) {
        return curl_easy_strerror(code);
    }
    auto leaks = [&text](std::string_view secret) {
        // Values shorter than 4 bytes are not searched for. For example, an empty body never marks
        // the detail as unsafe.
        return secret.size() >= 4 && text.find(secret) != std::string::npos;
    };
    bool unsafe = leaks(request.body);
    for (const HttpHeader& header : request.headers) {
        unsafe = unsafe || leaks(header.value);
    }
    if (const size_t query = request.url.find_first_of("?#"); query != std::string::npos) {
        unsafe = unsafe || leaks(std::string_view(request.url).substr(query + 1));
    }
    return unsafe ? std::string(curl_easy_strerror(code)) : text;
}

HttpResponse failure(HttpError error, std::string text) {
    HttpResponse response;
    response.error = error;
    response.error_text = std::move(text);
    return response;
}

}  // namespace

// content_type is only a default. send() adds it as a header just for body requests without parts,
// and only when the caller's headers carry no Content-Type.
HttpRequest HttpRequest::json(std::string method, std::string url, std::string json_text) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(json_text);
    request.content_type = "application/json";
    return request;
}

// Returns the value of the first header whose name matches case-insensitively, or nullopt when
// there is none.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const HttpHeader& item : headers) {
        if (iequals(item.name, name)) {
            return item.value;
        }
    }
    return std::nullopt;
}

// The constructor starts global initialisation early. Its result is ignored here because send()
// checks it again on every call.
HttpClient::HttpClient() { curl_ready(); }

HttpResponse HttpClient::send(const HttpRequest& request) const {
    if (!curl_ready()) {
        return failure(HttpError::OTHER, "The HTTP library could not be initialised");
    }
    // A line break in a header would let a value smuggle in headers of its own.
    for (const HttpHeader& header : request.headers) {
        // A name that is empty or contains a colon is rejected along with line breaks. When the
        // name holds a line break it is shown as "?", so the error text stays on one line.
        if (has_line_break(header.name) || has_line_break(header.value) ||
            header.name.find(':') != std::string::npos || header.name.empty()) {
            return failure(HttpError::OTHER,
                           "Invalid header '" +
                               (has_line_break(header.name) ? std::string("?") : header.name) +
                               "' in request");
        }
    }
    // Method and content type are checked as well, because they end up in the request line and a
    // header.
    if (has_line_break(request.content_type) || has_line_break(request.method)) {
        return failure(HttpError::OTHER, "Invalid request");
    }

    EasyHandle easy(curl_easy_init());
    if (!easy) {
        return failure(HttpError::OTHER, "Could not create an HTTP handle");
    }
    CURL* handle = easy.get();

    HttpResponse response;
    Transfer transfer;
    transfer.response = &response;
    transfer.request = &request;
    // libcurl writes its detail here during curl_easy_perform, so the buffer must outlive that
    // call. Zeroing it makes "no detail" read as an empty string.
    char detail[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // Only http and https URLs are accepted, so file: or other schemes fail.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which is required when transfers
    // run on several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed. A 3xx response is returned as it came.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // This sets the minimum TLS version to 1.2; later versions are still negotiated.
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    // The empty string offers every encoding libcurl supports and has it decode the body
    // automatically.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    const std::string no_proxy = no_proxy_list();
    // The no_proxy string is a local of send(), so the pointer stays valid through
    // curl_easy_perform.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
    // The connect time-out is clamped to at least 1 ms, because 0 would make libcurl use its
    // default instead.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.timeouts.connect.count())));

    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // Without this the progress callback never runs, and neither cancellation nor the read
    // time-out would work.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    HeaderList headers;
    // For an existing list curl_slist_append returns the same head. release() before reset() keeps
    // the unique_ptr from freeing the list it takes back. On a null return the old list is kept
    // and that line is dropped.
    auto add_header = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            headers.release();
            headers.reset(grown);
        }
    };
    bool has_content_type = false;
    for (const HttpHeader& header : request.headers) {
        has_content_type = has_content_type || iequals(header.name, "Content-Type");
        // "Name;" is libcurl's spelling of a header sent with an empty value.
        add_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // No "Expect: 100-continue" round trip before larger bodies: it only adds a delay.
    add_header("Expect:");

    MimeHandle mime;
    const std::string& method = request.method;
    // Parts take precedence: body and content_type are then ignored, and libcurl writes the
    // multipart Content-Type with its boundary.
    if (!request.parts.empty()) {
        mime.reset(curl_mime_init(handle));
        for (const MultipartPart& item : request.parts) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, item.name.c_str());
            curl_mime_data(part, item.data.data(), item.data.size());
            if (item.filename) {
                curl_mime_filename(part, item.filename->c_str());
            }
            if (item.content_type) {
                curl_mime_type(part, item.content_type->c_str());
            }
        }
        curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
        // CUSTOMREQUEST replaces only the verb. The body is still the multipart set up above.
        if (method != "POST") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        if (!request.content_type.empty() && !has_content_type) {
            add_header("Content-Type: " + request.content_type);
        }
        // Passing the size explicitly sends the body whole, even if it contains NUL bytes.
        // POSTFIELDS refers to request.body without copying it, which is valid because the request
        // outlives this call.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        if (method != "POST") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }
    // The list is attached only after every header, including a possible Content-Type, has been
    // added.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    // Touching here restarts the idle clock after set-up, so set-up time does not count against
    // the read time-out.
    transfer.touch();
    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        // A failure returns a fresh response, so headers or body received before the error are
        // discarded.
        return failure(classify(code, transfer), describe_failure(code, detail, transfer));
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    // Status lines without a reason, as in HTTP/2, get the standard phrase. Unknown codes leave
    // the reason empty.
    if (response.reason.empty()) {
        response.reason = std::string(standard_reason_phrase(status));
    }
    return response;
}

// Maps a status code to its standard reason phrase. Any code not listed returns an empty view.
std::string_view standard_reason_phrase(long status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace wrenfold
