// The Unix-socket server: one key, many connections, one command at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "framing.h"

namespace vkey {

struct ServerConfig {
    std::string socket_path;
    Attributes attributes;
    std::optional<uint64_t> stop_after;
    unsigned report_delay_ms = 0;
};

class Server {
  public:
    Server(Card& card, const CommandTable& table, ServerConfig config);
    ~Server();

    // Creates the socket (a stale socket left by a killed key is replaced; a
    // socket that another key serves is not). False and a message on failure.
    bool Open(std::string* error);
    // Serves until `stop_fd` becomes readable; the command in progress is
    // finished first. Then removes the socket.
    void Run(int stop_fd);

  private:
    struct Connection;
    void Accept();
    // False when the connection is to be closed.
    bool Receive(Connection& c);
    bool Flush(Connection& c);
    void PullOut();
    void RemoveSocket();

    Card& card_;
    const CommandTable& table_;
    ServerConfig config_;
    int listen_fd_ = -1;
    bool pulled_out_ = false;
    uint64_t reports_ = 0;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace vkey
