// The server: one key on a Unix socket, a loopback TCP port or both; many
// connections, one command at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "framing.h"
#include "options.h"

namespace vkey {

struct ServerConfig {
    std::string socket_path;         // empty: no Unix socket
    std::optional<TcpAddress> tcp;   // the TCP listener's address, if any
    std::string port_file;           // with tcp: where the port is written
    size_t max_connections = 1000;
    Attributes attributes;
    std::optional<uint64_t> stop_after;
    unsigned report_delay_ms = 0;
};

class Server {
  public:
    Server(Card& card, const CommandTable& table, ServerConfig config);
    ~Server();

    // Creates the socket (a stale socket left by a killed key is replaced; a
    // socket that another key serves is not) and the TCP listener, and
    // writes the port file. False, a message and the exit code on failure.
    bool Open(std::string* error, int* exit_code);
    // The TCP listener's address once open (its port is the one given, or
    // the one the system picked for port 0).
    const TcpAddress& tcp_address() const { return tcp_address_; }
    // Serves until `stop_fd` becomes readable; the command in progress is
    // finished first. Then removes the socket.
    void Run(int stop_fd);

  private:
    struct Connection;
    bool OpenSocket(std::string* error);
    bool OpenTcp(std::string* error, int* exit_code);
    bool WritePortFile(std::string* error);
    void Accept(int listen_fd, bool tcp);
    // False when the connection is to be closed.
    bool Receive(Connection& c);
    bool Flush(Connection& c);
    void PullOut();
    void RemoveSocket();
    // Closes both listeners, removes the socket and the port file.
    void CloseListeners();

    Card& card_;
    const CommandTable& table_;
    ServerConfig config_;
    int listen_fd_ = -1;
    int tcp_fd_ = -1;
    TcpAddress tcp_address_;
    bool port_file_written_ = false;
    // Accepting pauses until then (steady-clock milliseconds) when the
    // process is out of descriptors, instead of spinning on a ready listener.
    int64_t accept_paused_until_ms_ = 0;
    bool pulled_out_ = false;
    uint64_t reports_ = 0;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace vkey
