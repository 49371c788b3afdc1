// FlowOptions: what a quarn flow does, from a flow file and the command line (the command line
// after the file: its settings replace the file's, its routes and edits come after the file's).
// Flow file: one setting per line, "keyword value", '#' starts a comment line:
//   broker amqp://guest:guest@127.0.0.1:5699/    queue orders.in       exchange NAME
//   route order/@region = EU -> orders.eu          default orders.other  dead-letter orders.dead
//   set order/@routed=yes    delete order/internal  ccsid N|NAME  encoding E  out-ccsid N|NAME  out-encoding E
//   prefetch N   domain XML|JMSMap|JMSStream
// Malformed settings raise UsageError naming the file and line, an option the flow does not take
// UnknownOption. A value type.
#pragma once

#include "flow/FlowRouter.hpp"
#include "cli/MessageOptions.hpp"

#include <string>
#include <vector>

class FlowOptions {
public:
    // The arguments after "flow": an optional flow file, then options.
    static FlowOptions parse(const std::vector<std::string>& arguments);
    // Reads settings from flow file text; `origin` names it in messages.
    void readFlowText(const std::string& text, const std::string& origin);

    std::string broker = "amqp://guest:guest@127.0.0.1:5699/";
    std::string queue;                 // where messages come from
    std::string exchange;              // where they go; "" is the default exchange (keys are queue names)
    std::string deadLetter;            // default: QUEUE.dead
    FlowRouter router;
    MessageOptions message;            // ccsid and encoding when a message's headers have none
                                       // (ccsid -1: found from its bytes), domain, edits and
                                       // output page, as quarn write takes them
    int prefetch = 50;
    bool json = false;
    bool fullWalk = false;             // build every message's whole tree before routing
    bool help = false;
    int traceLevel = -1;               // -1: leave as the environment set it
    std::string traceFile;
    long maxMessages = 0;              // stop after this many settled messages (0: no limit)
    double idleExit = 0;               // stop after this many seconds without a message (0: never)
    std::vector<std::string> send;     // files to put into the queue instead of consuming it
    std::string flowFile;              // the flow file the settings came from, if any
    bool deadLetters = false;          // list the dead-letter queue instead of consuming
    bool requeue = false;              // with deadLetters: send them back to the queue

    // Whether a message may go out as its own bytes: nothing to edit, same page.
    bool passesThrough() const noexcept { return message.edits.empty() && message.outCcsid == -1 && !message.outEncodingGiven; }
    // Whether routing needs the message parsed at all.
    // A message passed on unchanged is checked whole (without a tree) unless --no-check.
    bool needsParser() const noexcept {
        return fullWalk || !router.rules().empty() || !passesThrough() || message.check != MessageOptions::CheckNever;
    }

private:
    // Checks that the settings make a flow (a queue, a default key, no loop back into the queue)
    // and fills in the dead-letter queue's default.
    void complete();
    void setting(const std::string& keyword, const std::string& value);
};
