// The account backend's answer to a sign-in, for window tests whose commands need a session.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_http_peer.hpp"

namespace pictova::e2e {

inline void answer_sign_in(support::FakeHttpPeer& backend, const std::string& user_id) {
  backend.on("POST", "/auth/v1/token",
             support::FakeReply(200, nlohmann::json{{"access_token", "at"},
                                                    {"refresh_token", "rt"},
                                                    {"token_type", "bearer"},
                                                    {"expires_in", 3600},
                                                    {"user", {{"id", user_id}, {"email", "staff@example.com"}}}}
                                         .dump()));
}

}  // namespace pictova::e2e
