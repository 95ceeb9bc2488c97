#pragma once

#include <optional>
#include <string>

#include "auth/oauth_server.h"
#include "foundation/json_text.h"

namespace wrenfold {

class LoopbackConnection;
struct LoopbackRequest;

// Answers the one request of a connection to the callback server: the callback page at
// "/auth/callback", the code posted to "/auth/exchange", 404 for anything else. The code goes to
// the sign-in callback, and the reply says whether the sign-in succeeded. A token pair posted
// to "/auth/tokens" is refused: this client only ever asks for a code. Only posts addressed to
// this server (one Host, naming it) from its own page (Origin) with a JSON body are taken, so
// no other web page can hand the client a code of its own. Nothing here logs: the requests
// carry secrets.
class CallbackHandler {
public:
    CallbackHandler(AuthCallback auth_callback, LoopbackConnection& connection,
                    const LoopbackRequest& request, int port);
    // Routes the request and writes at most one reply.
    void handle();

private:
    void do_GET();
    void do_POST();
    void _send_callback_page();
    void _handle_code_exchange();
    void _refuse_token_submission();
    void _send_json_response(int status_code, const Json& data);
    void _send_error(int status_code, const std::string& message);
    void _send_404();

    bool _host_is_ours() const;
    // The parsed JSON object of a POST, or none when a reply (403, 4xx, 500) has been sent.
    std::optional<Json> _read_json_object();
    // Runs the sign-in callback with the code and replies with what it reports.
    void _complete_sign_in(const std::string& code);

    AuthCallback auth_callback;
    LoopbackConnection& _connection;
    const LoopbackRequest& _request;
    int _port;
};

}  // namespace wrenfold
