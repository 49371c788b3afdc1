// AmqpConnection: one AMQP 0-9-1 connection to a broker with one open channel, as quarn flow
// uses it: declare queues, consume with a prefetch window, acknowledge, and publish with the
// broker's confirms. Failures raise AmqpConnection::Error; lost() tells a lost connection (worth
// retrying) from a refusal by the broker (a configuration fault). Owns its socket and the
// library's connection state. Thread rules: one thread at a time.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class AmqpConnection {
public:
    struct Error : std::runtime_error {
        Error(const std::string& text, bool connectionLost) : std::runtime_error(text), lost(connectionLost) {}
        bool lost;
    };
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
    // What the broker said about published messages: a confirm (ack or nack) of one sequence
    // number or of all up to it, or a message it could not route (it is still confirmed after).
    struct Confirm {
        enum Kind { Ack, Nack, Return } kind = Ack;
        std::uint64_t sequence = 0;      // Ack, Nack
        bool multiple = false;           // Ack, Nack
        std::string routingKey;          // Return
        std::string reason;              // Return
    };

    explicit AmqpConnection(const Address& address);
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;
    ~AmqpConnection();

    void declareQueue(const std::string& name);   // durable, shared, kept when unused
    void purgeQueue(const std::string& name);
    void deleteQueue(const std::string& name);
    void bindQueue(const std::string& queue, const std::string& exchange, const std::string& key);
    // Messages ready in a queue (declares it passively: the queue must exist).
    std::uint32_t queueDepth(const std::string& name);
    void prefetch(std::uint16_t count);
    void consume(const std::string& queue);
    void ack(std::uint64_t tag);
    void reject(std::uint64_t tag, bool requeue);
    void selectConfirms();

    // Publishes and returns the message's sequence number for confirms (0 without them).
    std::uint64_t publish(const std::string& exchange, const std::string& routingKey, bool mandatory,
                          const amqp_basic_properties_t& properties, const void* body, std::size_t size);

    // Waits up to `timeoutMs` (0: only what has already arrived; -1: no limit) for a delivery.
    bool nextDelivery(int timeoutMs, Delivery& delivery);
    // Reads the confirms that arrive within `timeoutMs` (stops at the first batch).
    void readConfirms(int timeoutMs, const std::function<void(const Confirm&)>& onConfirm);
    // Data has arrived that the next read will return without waiting.
    bool hasBuffered() const noexcept;
    int socket() const noexcept;

private:
    void check(amqp_rpc_reply_t reply, const char* what);
    void checkStatus(int status, const char* what);
    amqp_connection_state_t iState = nullptr;
    std::uint64_t iNextSequence = 0;
    bool iOpen = false;
};
