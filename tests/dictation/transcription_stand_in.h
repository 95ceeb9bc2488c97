// A loopback stand-in of the transcription backend. It takes POST /v1/transcribe, reads the
// multipart form part by part and checks it strictly (names, order, file name, content types,
// text values, the WAV header against the data), checks both headers, and answers with the
// reply the test set. Every deviation is collected as a problem text for the test to show.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::testing {

struct StandInReply {
    int status = 200;
    std::string body = R"({"transcription": "hello"})";
    std::string content_type = "application/json";
    // Holds the reply back until release() (or the stand-in's end): a backend that is silent
    // for longer than the client's read time-out.
    bool hold = false;
};

// One multipart part as received. filename and content_type are empty when the part header has
// none.
struct ReceivedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string data;
};

// What one request carried, as the stand-in read it.
struct ReceivedRequest {
    std::string authorization;
    std::string user_agent;
    std::string content_type;
    std::vector<ReceivedPart> parts;
    // Every deviation found in this request. Empty means the upload was exactly as expected.
    std::vector<std::string> problems;

    // Returns the first part with this name, or nullptr when none matches. The pointer is valid
    // only while this object lives.
    const ReceivedPart* part(const std::string& name) const {
        for (const ReceivedPart& p : parts) {
            if (p.name == name) return &p;
        }
        return nullptr;
    }
};

// Reads size bytes (at most 4) as a little-endian number, so bytes 0x80 0x3E give 16000. Each byte
// is cast to unsigned char first so that values of 0x80 and up do not sign-extend. The caller must
// keep offset + size within the string.
inline std::uint32_t read_le(const std::string& bytes, std::size_t offset, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i]))
                 << (8 * i);
    }
    return value;
}

// The problems of a 16 kHz mono 16-bit WAV upload; empty when it is exactly right.
inline std::vector<std::string> check_wav(const std::string& wav) {
    std::vector<std::string> problems;
    // Returning here keeps every fixed-offset read below inside the 44-byte header.
    if (wav.size() < 44) return {"WAV shorter than its 44-byte header"};
    const std::uint32_t data_size = static_cast<std::uint32_t>(wav.size() - 44);
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems.push_back("WAV: " + what);
    };
    expect(wav.compare(0, 4, "RIFF") == 0, "no RIFF");
    // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus
    // the data. For 3 data bytes that is 39.
    expect(read_le(wav, 4, 4) == 36 + data_size, "RIFF size");
    expect(wav.compare(8, 4, "WAVE") == 0, "no WAVE");
    expect(wav.compare(12, 4, "fmt ") == 0, "no fmt chunk");
    expect(read_le(wav, 16, 4) == 16, "fmt size");
    expect(read_le(wav, 20, 2) == 1, "not PCM");
    expect(read_le(wav, 22, 2) == 1, "channels");
    expect(read_le(wav, 24, 4) == 16000, "sample rate");
    // Byte rate is 16000 samples × 1 channel × 2 bytes = 32000, and block align is the 2 bytes of
    // one frame.
    expect(read_le(wav, 28, 4) == 32000, "byte rate");
    expect(read_le(wav, 32, 2) == 2, "block align");
    expect(read_le(wav, 34, 2) == 16, "bits per sample");
    expect(wav.compare(36, 4, "data") == 0, "no data chunk");
    // The data chunk must claim exactly the bytes that follow the header, so any trailing or
    // missing byte is reported.
    expect(read_le(wav, 40, 4) == data_size, "data size");
    return problems;
}

// Checks the multipart form of one upload: the three text fields, then the file part, each
// with exactly the names, values and types the backend expects. Adds to `received.problems`.
inline void check_transcription_form(ReceivedRequest& received) {
    auto& problems = received.problems;
    const char* const names[] = {"model", "temperature", "duration_seconds", "file"};
    // The checks below index parts 0 to 3 directly, so any other count stops here with a single
    // problem.
    if (received.parts.size() != 4) {
        problems.push_back("expected 4 parts, got " + std::to_string(received.parts.size()));
        return;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const ReceivedPart& part = received.parts[i];
        if (part.name != names[i])
            problems.push_back("part " + std::to_string(i) + ": " + part.name);
        // The three text fields must be plain fields, carrying neither a file name nor a content
        // type.
        if (i < 3 && (!part.filename.empty() || !part.content_type.empty())) {
            problems.push_back("text part " + part.name + " has a file name or a type");
        }
    }
    // The duration_seconds value is not checked here; the tests compare it themselves.
    if (received.parts[0].data != "default") problems.push_back("model: " + received.parts[0].data);
    if (received.parts[1].data != "0.0")
        problems.push_back("temperature: " + received.parts[1].data);
    const ReceivedPart& file = received.parts[3];
    if (file.filename != "recording.wav") problems.push_back("file name: " + file.filename);
    if (file.content_type != "audio/wav") problems.push_back("file type: " + file.content_type);
    // WAV problems are appended after the form problems, keeping their own "WAV: " prefix.
    for (std::string& problem : check_wav(file.data)) problems.push_back(std::move(problem));
}

class TranscriptionStandIn {
public:
    // The handler is registered before the port is bound so that no request can arrive without a
    // route.
    TranscriptionStandIn(std::string expected_token, std::string expected_user_agent)
        : expected_token_(std::move(expected_token)),
          expected_user_agent_(std::move(expected_user_agent)) {
        server_.Post(
            "/v1/transcribe",
            [this](const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader& reader) { handle(request, response, reader); });
        // Binding to any free loopback port first means base_url() is known before the listening
        // thread starts.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Without this wait, a test could send its first request before the server accepts
        // connections.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~TranscriptionStandIn() {
        // Releasing first wakes a handler that is holding its reply, so stop() and join() do not
        // wait out its 30 s.
        release();
        server_.stop();
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Taken under the lock because the handler copies reply_ on the server's thread.
    void set_reply(StandInReply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

    // released_ is never reset, so after one release every later held reply is also answered at
    // once.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Returns a copy made under the lock, so the test can read it while the server thread keeps
    // appending.
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void handle(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader& reader) {
        ReceivedRequest received;
        received.authorization = request.get_header_value("Authorization");
        received.user_agent = request.get_header_value("User-Agent");
        received.content_type = request.get_header_value("Content-Type");
        auto& problems = received.problems;
        if (received.authorization != "Bearer " + expected_token_) {
            problems.push_back("Authorization header: " + received.authorization);
        }
        if (received.user_agent != expected_user_agent_) {
            problems.push_back("User-Agent header: " + received.user_agent);
        }
        // Counting the values catches a header that was sent twice even when both copies carry the
        // right value.
        if (request.get_header_value_count("Authorization") != 1 ||
            request.get_header_value_count("User-Agent") != 1) {
            problems.push_back("header sent more than once");
        }
        // rfind with position 0 is a prefix test: the type must start with the multipart prefix
        // and carry a boundary.
        if (received.content_type.rfind("multipart/form-data; boundary=", 0) != 0) {
            problems.push_back("Content-Type: " + received.content_type);
        }

        // The body is read only for multipart requests. Each part header opens a new ReceivedPart
        // and each chunk of content is appended to the newest one.
        if (request.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& header) {
                    received.parts.push_back(
                        {header.name, header.filename, header.content_type, std::string()});
                    return true;
                },
                [&](const char* data, std::size_t length) {
                    // Content before any part header aborts the read by returning false.
                    if (received.parts.empty()) return false;
                    received.parts.back().data.append(data, length);
                    return true;
                });
            check_parts(received);
        }

        // The reply is copied under the lock, so a later set_reply cannot change the answer to
        // this request.
        StandInReply reply;
        {
            std::unique_lock lock(mutex_);
            // The request is recorded before any hold, so requests() already shows it while its
            // reply is held back.
            requests_.push_back(received);
            reply = reply_;
            if (reply.hold) {
                // wait_for releases the mutex while it waits, so release() can take it. After 30 s
                // the reply is sent even without a release.
                changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
            }
        }
        response.status = reply.status;
        response.set_content(reply.body, reply.content_type.c_str());
    }

    static void check_parts(ReceivedRequest& received) { check_transcription_form(received); }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::string expected_token_;
    std::string expected_user_agent_;
    // Mutable so that the const requests() can lock it. It guards released_, reply_ and requests_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    StandInReply reply_;
    std::vector<ReceivedRequest> requests_;
};

}  // namespace wrenfold::testing
