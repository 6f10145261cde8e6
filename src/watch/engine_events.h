#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "watch/engine_event_lines.h"

namespace kvar {

// The engine's container events as they come: `docker events` with filters, or, when
// DOCKER_STATUS_SOCKET names the engine's socket, its HTTP event stream read straight from the
// socket. The watcher waits on fd() and calls read() when it is readable.
class EngineEventStream {
  public:
    EngineEventStream() = default;
    ~EngineEventStream();
    EngineEventStream(const EngineEventStream&) = delete;
    EngineEventStream& operator=(const EngineEventStream&) = delete;

    // Subscribes; the error says why it could not.
    Status start();
    // The descriptor to wait on; -1 when not subscribed.
    int fd() const { return fd_; }
    bool running() const { return fd_ >= 0; }
    // Reads what is there and appends this host's container events; an error when the stream
    // ended (the engine stopped, the command failed): the stream is closed then.
    Status read(std::vector<EngineEvent>& out);
    // Whether the subscription was confirmed by the engine itself: the socket answered 200; for
    // the command, which says nothing while no event comes (and says nothing either while the
    // engine hangs), the engine answered `docker version` and the command has run long enough
    // not to have failed at its start.
    bool confirmed() const;
    // Moves the command's confirmation on: starts the engine's question, takes its answer, ends
    // it after its time-out and asks again a moment later, until the engine answers. Called
    // while not confirmed, every few hundred milliseconds.
    void checkEngine();
    void stop();

  private:
    Status startCommand();
    void endProbe();
    Status startSocket(const std::string& path);
    Status takeLines(std::vector<EngineEvent>& out);

    int fd_ = -1;
    pid_t pid_ = -1;  // the docker command, when it is the way
    bool socket_ = false;
    bool headerDone_ = false;
    std::string buffer_;
    std::string lastOther_;  // the last line that was no event: the command's error, say
    double startedAt_ = 0;   // steady seconds
    // The engine's answer to `docker version`, for the command way.
    bool answered_ = false;
    pid_t probe_ = -1;
    int probeFd_ = -1;
    std::string probeOut_;
    double probeStartedAt_ = 0;
    double probeAgainAt_ = 0;
};

}  // namespace kvar
