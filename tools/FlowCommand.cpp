#include "tools/FlowCommand.hpp"

#include "host/KelConverter.hpp"
#include "host/KelException.hpp"
#include "host/KelLog.hpp"
#include "tools/AmqpConnection.hpp"
#include "tools/FlowCounters.hpp"
#include "tools/FlowDeadLetters.hpp"
#include "tools/FlowOptions.hpp"
#include "tools/FlowRunner.hpp"
#include "tools/InputFile.hpp"
#include "tools/ParserPlugin.hpp"
#include "tools/QuarnCommand.hpp"

#include <cstdio>
#include <memory>

const char* FlowCommand::help() {
    return "usage: quarn flow [FLOWFILE] [--broker URL] [--queue Q] [--route 'PATH[=VALUE]->KEY']... [--default KEY]\n"
           "                  [--exchange X] [--dead-letter Q] [--set PATH=VALUE]... [--delete PATH]... [--ccsid N]\n"
           "                  [--encoding E] [--out-ccsid N] [--out-encoding E] [--domain D] [--prefetch N]\n"
           "                  [--full-walk] [--no-check] [--max-messages N] [--idle-exit SECONDS] [--json]\n"
           "       quarn flow [FLOWFILE] [--broker URL] [--queue Q] --send FILE...\n"
           "       quarn flow [FLOWFILE] [--broker URL] [--queue Q] [--dead-letter Q] --dead-letters [--requeue] [--json]\n"
           "  Takes the messages of queue Q of a RabbitMQ broker (default amqp://guest:guest@127.0.0.1:5699/),\n"
           "  routes each by the first rule whose path selects something (with that value, if given), else to\n"
           "  the default key, and publishes it, edited or in the output page if asked, else as its own bytes.\n"
           "  A message's page comes from its headers quarn-ccsid and quarn-encoding, else --ccsid and\n"
           "  --encoding, else its bytes, as for files. A message that fails goes to the dead-letter queue (Q.dead)\n"
           "  with headers quarn-error-number, -text, -line, -column; one passed on unscanned is checked whole\n"
           "  first (without a tree) unless --no-check. A message is acknowledged only after\n"
           "  the broker confirmed what was published for it. SIGTERM finishes the messages in flight and\n"
           "  stops; SIGUSR1 prints the counters, as does the end. --send puts files into Q and exits.\n"
           "  --dead-letters lists the dead letters with their errors, leaving them there; with --requeue\n"
           "  it sends them back to Q without the error headers.\n"
           "  example: quarn flow examples/orders.flow --idle-exit 2\n";
}

int FlowCommand::run(const std::vector<std::string>& arguments) {
    FlowOptions options;
    try {
        options = FlowOptions::parse(arguments);
        if (options.help) {
            std::fputs(help(), stdout);
            return QuarnCommand::Ok;
        }
        AmqpConnection::Address::parse(options.broker);
        if (!options.message.traceFile.empty()) KelLog::setFile(options.message.traceFile);
        if (options.message.traceLevel >= 0) KelLog::setLevel(options.message.traceLevel);
        for (int ccsid : {options.message.ccsid, options.message.outCcsid})
            if (ccsid != -1 && !KelConverter::isSupported(ccsid))
                throw QuarnOptions::UsageError("unknown or unsupported ccsid " + std::to_string(ccsid));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quarn: %s\n", e.what());
        return QuarnCommand::Usage;
    }
    std::unique_ptr<ParserPlugin> plugin = ParserPlugin::loadOrReport();
    if (!plugin) return QuarnCommand::NoPlugin;
    if (!options.send.empty()) return send(options);
    if (options.deadLetters) {
        try {
            FlowDeadLetters(options, stdout).run(options.requeue);
            return QuarnCommand::Ok;
        } catch (const AmqpConnection::Error& e) {
            std::fprintf(stderr, "quarn flow: %s\n", e.what());
            return Refused;
        }
    }
    FlowRunner::installSignalHandlers();
    FlowCounters counters;
    FlowRunner runner(options, plugin->inspector(), counters, stdout, stderr);
    int status = QuarnCommand::Ok;
    try {
        runner.run();
    } catch (const AmqpConnection::Error& e) {
        std::fprintf(stderr, "quarn flow: %s\n", e.what());
        status = Refused;
    }
    counters.print(stdout, options.json);
    return status;
}

int FlowCommand::send(const FlowOptions& options) {
    try {
        AmqpConnection c(AmqpConnection::Address::parse(options.broker));
        c.declareQueue(options.queue);
        c.selectConfirms();
        amqp_basic_properties_t persistent{};
        persistent._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
        persistent.delivery_mode = 2;
        std::uint64_t last = 0, confirmed = 0;
        bool refused = false;
        for (const std::string& file : options.send) {
            KelBuffer bytes = InputFile::read(file);
            last = c.publish(std::string(), options.queue, true, persistent, bytes.data(),
                             static_cast<std::size_t>(bytes.length()));
        }
        for (int waited = 0; confirmed < last && waited < 300; ++waited)
            c.readConfirms(100, [&](const AmqpConnection::Confirm& k) {
                if (k.kind == AmqpConnection::Confirm::Nack) refused = true;
                if (k.kind != AmqpConnection::Confirm::Return && k.sequence > confirmed) confirmed = k.sequence;
            });
        if (refused || confirmed < last) {
            std::fprintf(stderr, "quarn flow: the broker did not take every message\n");
            return Refused;
        }
        std::printf("sent %zu message%s to %s\n", options.send.size(), options.send.size() == 1 ? "" : "s",
                    options.queue.c_str());
        return QuarnCommand::Ok;
    } catch (const AmqpConnection::Error& e) {
        std::fprintf(stderr, "quarn flow: %s\n", e.what());
        return Refused;
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "quarn: %s\n", e.what());
        return QuarnCommand::Usage;
    }
}
