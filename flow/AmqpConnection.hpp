// AmqpConnection: one AMQP 0-9-1 connection to a broker with one open channel, as quarn flow
// uses it: the flow's BrokerConnection over librabbitmq, and the same in the library's own terms
// (Delivery, amqp_basic_properties_t) for the command's --send and for tests. Failures raise
// BrokerConnection::Error; `lost` tells a lost connection (worth retrying) from a refusal by the
// broker (a configuration fault). Owns its socket and the library's connection state.
// Thread rules: one thread at a time.
#pragma once

#include "flow/BrokerConnection.hpp"

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class AmqpConnection : public BrokerConnection {
public:
    struct Address {
        std::string host = "127.0.0.1";
        int port = 5672;
        std::string user = "guest";
        std::string password = "guest";
        std::string vhost = "/";
        // Parses amqp://user:password@host:port/vhost (every part but the scheme optional).
        // Throws std::invalid_argument for anything else.
        static Address parse(const std::string& url);
        std::string text() const;   // the URL without the password
    };
    // A consumed message; the envelope owns the body and the properties.
    struct Delivery {
        std::shared_ptr<amqp_envelope_t> envelope;
        std::uint64_t tag() const noexcept { return envelope->delivery_tag; }
        bool redelivered() const noexcept { return envelope->redelivered != 0; }
        const unsigned char* body() const noexcept { return static_cast<const unsigned char*>(envelope->message.body.bytes); }
        std::size_t size() const noexcept { return envelope->message.body.len; }
        const amqp_basic_properties_t& properties() const noexcept { return envelope->message.properties; }
        // A header entry by name, or null.
        const amqp_field_value_t* header(const char* name) const noexcept;
    };
    explicit AmqpConnection(const Address& address);
    ~AmqpConnection() override;
    // Connections to the broker at `url` (amqp://...; checked here, raising std::invalid_argument).
    static Factory factory(const std::string& url);

    std::string where() const override { return iWhere; }
    void declareQueue(const std::string& name) override;
    void purgeQueue(const std::string& name);
    void deleteQueue(const std::string& name);
    void bindQueue(const std::string& queue, const std::string& exchange, const std::string& key);
    // Declares the queue passively.
    std::uint32_t queueDepth(const std::string& name) override;
    void prefetch(std::uint16_t count) override;
    void consume(const std::string& queue) override;
    void ack(std::uint64_t tag) override;
    void reject(std::uint64_t tag, bool requeue) override;
    void selectConfirms() override;
    // `properties.like` must be a message an AmqpConnection delivered.
    std::uint64_t publish(const std::string& exchange, const std::string& routingKey, bool mandatory,
                          const Properties& properties, const void* body, std::size_t size) override;
    bool next(int timeoutMs, BrokerMessage& message) override;

    // Publishes and returns the message's sequence number for confirms (0 without them).
    std::uint64_t publish(const std::string& exchange, const std::string& routingKey, bool mandatory,
                          const amqp_basic_properties_t& properties, const void* body, std::size_t size);

    // Waits up to `timeoutMs` (0: only what has already arrived; -1: no limit) for a delivery.
    bool nextDelivery(int timeoutMs, Delivery& delivery);
    // Reads the confirms that arrive within `timeoutMs` (stops at the first batch).
    void readConfirms(int timeoutMs, const std::function<void(const Confirm&)>& onConfirm) override;
    bool hasBuffered() const noexcept override;
    int socket() const noexcept override;
    // A heartbeat, at most every 10 s: heartbeats are otherwise sent only as the connection is read.
    void keepAlive() override;

private:
    static constexpr int kCloseWaitMs = 5000;
    void closeWithin(int ms);
    void check(amqp_rpc_reply_t reply, const char* what);
    void checkStatus(int status, const char* what);
    std::string iWhere;
    amqp_connection_state_t iState = nullptr;
    std::uint64_t iNextSequence = 0;
    bool iOpen = false;
    std::chrono::steady_clock::time_point iLastKeepAlive{};
};
