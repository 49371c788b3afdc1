// quarn flow against a real RabbitMQ broker: routing, edits and code pages, dead letters,
// stopping, and at-least-once delivery with two consumers when one of them is killed; and the
// broker script's promise of a broker on loopback.
#include "FlowBroker.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

using flowtest::BrokerTest;
using flowtest::FlowProcess;
using flowtest::Message;
using flowtest::Queues;

namespace {
std::string order(const std::string& id, const std::string& region, const std::string& tail = "") {
    return "<?xml version=\"1.0\"?>\n<order id=\"" + id + "\" region='" + region +
           "'>\n  <priority>normal</priority>\n  <item sku=\"A-1\" qty=\"2\"/>" + tail + "\n</order>\n";
}

// The value of an attribute of the document element, as libxml2 reads the bytes (from their own
// byte-order mark and declaration); "<unreadable>" when it cannot read them.
std::string libxml2Attribute(const std::string& bytes, const char* name) {
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!doc) return "<unreadable>";
    std::string value = "<none>";
    if (xmlChar* v = xmlGetProp(xmlDocGetRootElement(doc), reinterpret_cast<const xmlChar*>(name))) {
        value = reinterpret_cast<const char*>(v);
        xmlFree(v);
    }
    xmlFreeDoc(doc);
    return value;
}

std::vector<std::string> bodies(const std::vector<Message>& ms) {
    std::vector<std::string> b;
    for (const Message& m : ms) b.push_back(m.body);
    return b;
}
} // namespace

// Rules are tried in order and the first that matches wins; a message that matches none takes the
// default key; routed messages go out as their own bytes, headers kept; counters per key.
TEST_F(BrokerTest, RoutesByFirstMatchingRuleAndPassesBytesThrough) {
    Queues q(broker(), "route", {"in", "eu", "urgent", "other"});
    const std::string eu = order("1", "EU");
    const std::string urgentEu = "<order id='2' region='EU'><priority>high</priority></order>";
    const std::string us = order("3", "US");
    const std::string noRegion = "<order id='4'/>";
    flowtest::publish(broker(), q[0], eu, {{"app", "entry"}}, false);
    flowtest::publish(broker(), q[0], urgentEu);
    flowtest::publish(broker(), q[0], us);
    flowtest::publish(broker(), q[0], noRegion);

    FlowProcess flow({"--broker", flowtest::brokerUrl(), "--queue", q[0], "--route", "order/priority = high -> " + q[2],
                      "--route", "order/@region=EU->" + q[1], "--default", q[3], "--max-messages", "4", "--json"});
    ASSERT_EQ(flow.wait(), 0) << flow.err();

    std::vector<Message> toEu = flowtest::collect(q[1], 1, 5);
    ASSERT_EQ(toEu.size(), 1u);
    EXPECT_EQ(toEu[0].body, eu);
    EXPECT_EQ(toEu[0].headers["app"], "entry");
    EXPECT_FALSE(toEu[0].has("quarn-ccsid")) << "a message passed through keeps its headers as they were";
    EXPECT_EQ(bodies(flowtest::collect(q[2], 1, 5)), std::vector<std::string>{urgentEu});
    EXPECT_EQ(bodies(flowtest::collect(q[3], 2, 5)), (std::vector<std::string>{us, noRegion}));
    EXPECT_EQ(flow.counter("settled"), 4);
    EXPECT_NE(flow.out().find("\"" + q[3] + "\": 2"), std::string::npos) << flow.out();
    EXPECT_EQ(flow.counter("bytes_rewritten"), 0);
    EXPECT_EQ(flow.counter("bytes_copied"), static_cast<long>(eu.size() + urgentEu.size() + us.size() + noRegion.size()));
}

// Edits and an output page: the message is written anew, says its page in its headers, and a
// consumer reading the bytes finds the edit; a message's page comes from its headers (EBCDIC) or
// from its bytes (UTF-16 with a mark) when the headers say nothing.
TEST_F(BrokerTest, EditsAndCodePages) {
    Queues q(broker(), "pages", {"in", "out", "eu"});
    const std::string utf8 = order("1", "US");
    // <order region='EU' id='2'/> in EBCDIC 37.
    const std::string ebcdic("\x4C\x96\x99\x84\x85\x99\x40\x99\x85\x87\x89\x96\x95\x7E\x7D\xC5\xE4\x7D\x40\x89\x84"
                             "\x7E\x7D\xF2\x7D\x61\x6E",
                             27);
    std::string utf16le("\xFF\xFE", 2);
    for (char c : std::string("<order region='EU' id='3'/>")) utf16le += std::string{c, '\0'};
    flowtest::publish(broker(), q[0], utf8);
    flowtest::publish(broker(), q[0], ebcdic, {{"quarn-ccsid", "37"}});
    flowtest::publish(broker(), q[0], utf16le);

    FlowProcess flow({"--broker", flowtest::brokerUrl(), "--queue", q[0], "--route", "order/@region=EU->" + q[2],
                      "--default", q[1], "--set", "order/@checked=yes", "--out-ccsid", "1200", "--out-encoding", "273",
                      "--max-messages", "3", "--json"});
    ASSERT_EQ(flow.wait(), 0) << flow.err();

    std::vector<Message> out = flowtest::collect(q[1], 1, 5);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].headers["quarn-ccsid"], "1200");
    EXPECT_EQ(out[0].headers["quarn-encoding"], "273");
    EXPECT_EQ(out[0].body.substr(0, 2), std::string("\xFE\xFF", 2)) << "big-endian output starts with its mark";
    EXPECT_EQ(libxml2Attribute(out[0].body, "checked"), "yes");
    EXPECT_EQ(libxml2Attribute(out[0].body, "id"), "1");

    std::vector<Message> eu = flowtest::collect(q[2], 2, 5);
    ASSERT_EQ(eu.size(), 2u) << "EBCDIC by its header and UTF-16 by its mark both route by region";
    std::set<std::string> ids;
    for (const Message& m : eu) {
        EXPECT_EQ(libxml2Attribute(m.body, "checked"), "yes");
        ids.insert(libxml2Attribute(m.body, "id"));
    }
    EXPECT_EQ(ids, (std::set<std::string>{"2", "3"}));
    EXPECT_GT(flow.counter("bytes_rewritten"), 0);
}

// A message that fails goes to the dead-letter queue with the error in its headers and its bytes
// as they came, and the messages behind it still flow; so does one whose key no queue takes.
TEST_F(BrokerTest, DeadLettersCarryTheErrorAndDoNotBlockTheQueue) {
    Queues q(broker(), "dead", {"in", "out", "dead"});
    const std::string malformed = "<order region='EU'>\n  <item>x</order>";
    const std::string badHeader = order("2", "US");
    const std::string unknownPage = order("3", "US");
    const std::string unroutable = order("4", "NOWHERE");
    const std::string good = order("5", "US");
    const std::string empty;   // no document at all
    flowtest::publish(broker(), q[0], malformed);
    flowtest::publish(broker(), q[0], empty);
    flowtest::publish(broker(), q[0], badHeader, {{"quarn-ccsid", "twelve"}});
    flowtest::publish(broker(), q[0], unknownPage, {{"quarn-ccsid", "99999"}});
    flowtest::publish(broker(), q[0], unroutable);
    flowtest::publish(broker(), q[0], good);

    // A full walk finds the malformed end; amq.direct takes the default key only.
    broker().bindQueue(q[1], "amq.direct", q[1]);
    FlowProcess flow({"--broker", flowtest::brokerUrl(), "--queue", q[0], "--exchange", "amq.direct", "--route",
                      "order/@region=NOWHERE->nowhere." + q[0], "--default", q[1], "--dead-letter", q[2],
                      "--full-walk", "--max-messages", "6", "--json"});
    ASSERT_EQ(flow.wait(), 0) << flow.err();

    EXPECT_EQ(bodies(flowtest::collect(q[1], 1, 5)), std::vector<std::string>{good});
    std::vector<Message> dead = flowtest::collect(q[2], 5, 5);
    ASSERT_EQ(dead.size(), 5u);
    std::map<std::string, Message> byBody;
    for (const Message& m : dead) byBody[m.body] = m;
    ASSERT_EQ(byBody.count(malformed), 1u);
    const Message& m = byBody[malformed];
    EXPECT_EQ(m.headers.at("quarn-error-number"), "5009");
    EXPECT_EQ(m.headers.at("quarn-error-line"), "2");
    EXPECT_NE(m.headers.at("quarn-error-column"), "0");
    EXPECT_NE(m.headers.at("quarn-error-text").find("expected end of tag 'item'"), std::string::npos)
        << m.headers.at("quarn-error-text");
    EXPECT_EQ(m.headers.at("quarn-error-queue"), q[0]);
    EXPECT_EQ(byBody[badHeader].headers.at("quarn-error-number"), "0");
    EXPECT_NE(byBody[badHeader].headers.at("quarn-error-text").find("quarn-ccsid"), std::string::npos);
    EXPECT_EQ(byBody[badHeader].headers.at("quarn-ccsid"), "twelve") << "the message's own headers stay";
    EXPECT_EQ(byBody[unknownPage].headers.at("quarn-error-number"), "2340");
    EXPECT_NE(byBody[unroutable].headers.at("quarn-error-text").find("no queue takes routing key nowhere."),
              std::string::npos);
    ASSERT_EQ(byBody.count(empty), 1u);
    EXPECT_EQ(byBody[empty].headers.at("quarn-error-number"), "5009");
    EXPECT_NE(byBody[empty].headers.at("quarn-error-text").find("No valid body of the document could be found."),
              std::string::npos) << byBody[empty].headers.at("quarn-error-text");
    EXPECT_EQ(flow.counter("dead_lettered"), 5);
    EXPECT_EQ(flow.counter("deadLettered"), 5) << "the key style of the other subcommands";
    EXPECT_EQ(flow.counter("bytesIn"), flow.counter("bytes_in"));
    EXPECT_EQ(flow.counter("settled"), 6);
}

// SIGTERM: the flow stops taking messages, settles the ones in flight and exits 0; nothing is
// lost and, the stop being clean, nothing is published twice.
TEST_F(BrokerTest, TerminateSettlesWhatIsInFlight) {
    Queues q(broker(), "term", {"in", "out"});
    const int total = 3000;
    for (int i = 0; i < total; ++i) flowtest::publish(broker(), q[0], order(std::to_string(i), "EU"));
    FlowProcess flow({"--broker", flowtest::brokerUrl(), "--queue", q[0], "--route", "order/@region=EU->" + q[1],
                      "--default", q[1], "--prefetch", "100", "--json"});
    // Stop it mid-stream: once some have gone through.
    for (int i = 0; i < 500 && broker().queueDepth(q[1]) < 200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Counters on demand, without stopping.
    flow.signal(SIGUSR1);
    for (int i = 0; i < 300 && flow.out().find("\"settled\"") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long early = flow.counter("settled");
    EXPECT_GT(early, 0) << flow.out();
    flow.signal(SIGTERM);
    ASSERT_EQ(flow.wait(), 0) << flow.err();
    const std::string report = flow.out();
    EXPECT_NE(report.find("\"settled\""), report.rfind("\"settled\"")) << "a report on demand and one at the end";
    const long settled = flow.counter("settled");
    EXPECT_GE(settled, early);
    EXPECT_GT(settled, 0);
    std::vector<Message> out = flowtest::collect(q[1], static_cast<std::size_t>(settled), 5);
    EXPECT_EQ(static_cast<long>(out.size()), settled);
    EXPECT_EQ(broker().queueDepth(q[1]), 0u);
    EXPECT_EQ(static_cast<long>(broker().queueDepth(q[0])) + settled, total) << "nothing lost, nothing twice";
}

// Two flows on one queue share the work; one is killed mid-stream and every message is still
// published at least once (the killed flow's unacknowledged messages go to the other).
TEST_F(BrokerTest, TwoConsumersShareTheQueueAndAKillLosesNothing) {
    Queues q(broker(), "kill", {"in", "out"});
    const int total = 2000;
    for (int i = 0; i < total; ++i) flowtest::publish(broker(), q[0], order(std::to_string(i), "EU"));
    const std::vector<std::string> args{"--broker", flowtest::brokerUrl(), "--queue", q[0], "--default", q[1],
                                        "--route", "order/@region=EU->" + q[1], "--prefetch", "50",
                                        "--idle-exit", "1", "--json"};
    FlowProcess survivor(args);
    FlowProcess victim(args);
    // Both consuming, then some way into the stream.
    for (int i = 0; i < 500 && (survivor.err().find("consuming") == std::string::npos ||
                                victim.err().find("consuming") == std::string::npos);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 500 && broker().queueDepth(q[1]) < 300; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    victim.signal(SIGKILL);
    EXPECT_EQ(victim.wait(), 128 + SIGKILL);
    ASSERT_EQ(survivor.wait(60), 0) << survivor.err();
    SCOPED_TRACE(survivor.out());
    EXPECT_GT(survivor.counter("settled"), 0);
    // The killed flow had its share before it died: it settled some, or held some unsettled that
    // came to the survivor again (on a loaded machine it may have settled none yet).
    EXPECT_TRUE(survivor.counter("settled") < total || survivor.counter("redelivered") > 0)
        << "the killed flow took no part";

    std::vector<Message> out = flowtest::collect(q[1], broker().queueDepth(q[1]), 5);
    std::set<std::string> ids;
    for (const Message& m : out) ids.insert(libxml2Attribute(m.body, "id"));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(total)) << "every message at least once";
    EXPECT_GE(out.size(), static_cast<std::size_t>(total));
    // Duplicates come only from what the killed flow had in flight, and the survivor saw them
    // as redelivered.
    EXPECT_LE(out.size() - total, 50u + 50u);
    EXPECT_GE(survivor.counter("redelivered"), static_cast<long>(out.size() - total));
    EXPECT_EQ(broker().queueDepth(q[0]), 0u);
}

// A broker that cannot be reached is reported and tried again with a growing back-off; SIGTERM
// still ends the flow cleanly.
TEST_F(BrokerTest, LostBrokerIsReportedAndRetried) {
    FlowProcess flow({"--broker", "amqp://guest:guest@127.0.0.1:1/", "--queue", "q", "--default", "out", "--json"});
    // Two tries take 1.5 s of back-off; a loaded machine (or a sanitizer build) starts slower.
    for (int waited = 0; waited < 300 && flow.err().find("connecting again in 1.0 s") == std::string::npos; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flow.signal(SIGTERM);
    ASSERT_EQ(flow.wait(), 0);
    const std::string err = flow.err();
    EXPECT_NE(err.find("connecting again in 0.5 s"), std::string::npos) << err;
    EXPECT_NE(err.find("connecting again in 1.0 s"), std::string::npos) << err;
    EXPECT_GE(flow.counter("connections_lost"), 2);
}

// Dead letters are listed with their errors and stay where they are; --requeue sends them back to
// the input queue without the error headers, and takes them off the dead-letter queue.
TEST_F(BrokerTest, DeadLettersAreListedAndSentBack) {
    Queues q(broker(), "requeue", {"in", "out", "dead"});
    const std::string malformed = "<order region='EU'>\n  <item>x</order>";
    const std::string good = order("7", "US");
    flowtest::publish(broker(), q[0], malformed, {{"x-own", "kept"}, {"quarn-error-code", "the sender's own"}});
    flowtest::publish(broker(), q[0], good);
    const std::vector<std::string> common{"--broker", flowtest::brokerUrl(), "--queue", q[0], "--dead-letter", q[2]};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = common;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    FlowProcess flow(with({"--default", q[1], "--max-messages", "2"}));
    ASSERT_EQ(flow.wait(), 0) << flow.err();
    ASSERT_EQ(broker().queueDepth(q[2]), 1u);

    FlowProcess list(with({"--dead-letters"}));
    ASSERT_EQ(list.wait(), 0) << list.err();
    EXPECT_NE(list.out().find("1: " + std::to_string(malformed.size()) + " bytes, error 5009 at 2:"), std::string::npos)
        << list.out();
    EXPECT_NE(list.out().find("expected end of tag 'item'"), std::string::npos) << list.out();
    FlowProcess json(with({"--dead-letters", "--json"}));
    ASSERT_EQ(json.wait(), 0) << json.err();
    EXPECT_NE(json.out().find("\"errorNumber\":5009,\"line\":2"), std::string::npos) << json.out();
    EXPECT_EQ(broker().queueDepth(q[2]), 1u) << "listing takes nothing off the queue";

    FlowProcess requeue(with({"--dead-letters", "--requeue"}));
    ASSERT_EQ(requeue.wait(), 0) << requeue.err();
    EXPECT_NE(requeue.out().find("sent 1 dead letter back to " + q[0]), std::string::npos) << requeue.out();
    EXPECT_EQ(broker().queueDepth(q[2]), 0u);
    std::vector<Message> back = flowtest::collect(q[0], 1, 5);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].body, malformed);
    EXPECT_EQ(back[0].headers.count("quarn-error-number"), 0u) << "the error headers go";
    EXPECT_EQ(back[0].headers.at("x-own"), "kept") << "the message's own headers stay";
    // Only the headers the flow added go: one of the sender's that starts as they do was dropped.
    EXPECT_EQ(back[0].headers.at("quarn-error-code"), "the sender's own");
    EXPECT_EQ(back[0].headers.size(), 2u);
    EXPECT_EQ(FlowProcess(with({"--requeue"})).wait(), 2) << "--requeue alone is a usage error";
}

// A dead-letter queue may hold messages another program put there, with headers of its own
// choosing: the JSON listing stays JSON, numbers that are not numbers as null and text as UTF-8.
TEST_F(BrokerTest, DeadLettersFromElsewhereListAsJson) {
    Queues q(broker(), "foreign", {"in", "dead"});
    flowtest::publish(broker(), q[1], "<a/>",
                      {{"quarn-error-number", "5009\"}"}, {"quarn-error-line", "two"}, {"quarn-error-column", "7"},
                       {"quarn-error-text", "caf\xE9"}},
                      false);
    FlowProcess json({"--broker", flowtest::brokerUrl(), "--queue", q[0], "--dead-letter", q[1], "--dead-letters", "--json"});
    ASSERT_EQ(json.wait(), 0) << json.err();
    EXPECT_EQ(json.out(), "{\"index\":1,\"bytes\":4,\"errorNumber\":null,\"line\":null,\"column\":7,\"errorText\":\"caf\xEF\xBF\xBD\"}\n");
    // Listed as text, such headers forge no line of the listing and send no terminal escape.
    flowtest::publish(broker(), q[1], "<b/>",
                      {{"quarn-error-number", "1\x1b[2J"}, {"quarn-error-text", "bad\n2: 9 bytes, error 0 at 1:1: forged"}},
                      false);
    FlowProcess text({"--broker", flowtest::brokerUrl(), "--queue", q[0], "--dead-letter", q[1], "--dead-letters"});
    ASSERT_EQ(text.wait(), 0) << text.err();
    EXPECT_NE(text.out().find("2: 4 bytes, error 1\\x1B[2J at ?:?: bad\n  2: 9 bytes, error 0 at 1:1: forged\n"),
              std::string::npos)
        << text.out();
    EXPECT_EQ(text.out().find('\x1b'), std::string::npos) << text.out();
}

// With --idle-exit, a broker that stays out of reach (a wrong address) ends the flow as a refusal
// (status 6) once the back-off has outlasted the idle time, instead of retrying for ever.
TEST_F(BrokerTest, AnUnreachableBrokerEndsAnIdleExitFlow) {
    FlowProcess flow({"--broker", "amqp://guest:guest@127.0.0.1:1/", "--queue", "q", "--default", "out", "--idle-exit",
                      "1"});
    EXPECT_EQ(flow.wait(30), 6) << flow.err();
    EXPECT_NE(flow.err().find("more than --idle-exit allows"), std::string::npos) << flow.err();
}

// A file of --send that cannot be read stops the sending with status 2; the files before it are
// confirmed in the queue and the error says how many went (it said only that the file could not
// be read, so a second run sent them twice).
TEST_F(BrokerTest, SendSaysHowManyWentBeforeAFileItCannotRead) {
    Queues q(broker(), "send", {"in"});
    const std::string ex = quarntest::kExamples;
    FlowProcess sender({"--broker", flowtest::brokerUrl(), "--queue", q[0], "--send", ex + "/flow/order-eu.xml",
                        ex + "/flow/order-us.xml", ex + "/flow/no-such-order.xml", ex + "/flow/order-eu-urgent.xml"});
    EXPECT_EQ(sender.wait(), 2) << sender.err();
    EXPECT_NE(sender.err().find("no-such-order.xml"), std::string::npos) << sender.err();
    EXPECT_NE(sender.err().find("the 2 files before it went to " + q[0] + ", none after it"), std::string::npos)
        << sender.err();
    const std::vector<flowtest::Message> got = flowtest::collect(q[0], 3, 3);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, quarntest::slurp(ex + "/flow/order-eu.xml"));
    EXPECT_EQ(got[1].body, quarntest::slurp(ex + "/flow/order-us.xml"));
}

// The example flow of the README: the shipped messages sent, then routed by the shipped flow file
// into the queues it names (here under names of the test's own, so as not to meet a user's).
TEST_F(BrokerTest, ReadmeExampleFlowRoutesTheShippedMessages) {
    Queues q(broker(), "readme", {"in", "urgent", "eu", "other", "dead"});
    const std::string ex = quarntest::kExamples;
    const std::vector<std::string> names{"--broker", flowtest::brokerUrl(), "--queue", q[0], "--dead-letter", q[4]};
    std::vector<std::string> send = names;
    send.insert(send.begin(), ex + "/orders.flow");
    send.insert(send.end(), {"--send", ex + "/flow/order-eu.xml", ex + "/flow/order-eu-urgent.xml",
                             ex + "/flow/order-us.xml", ex + "/flow/order-broken.xml"});
    FlowProcess sender(send);
    ASSERT_EQ(sender.wait(), 0) << sender.err();
    EXPECT_EQ(sender.out(), "sent 4 messages to " + q[0] + "\n");

    // The file's routes, pointed at this test's queues.
    std::string text = quarntest::slurp(ex + "/orders.flow");
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"orders.urgent", q[1]}, {"orders.eu", q[2]}, {"orders.other", q[3]}}) {
        const std::size_t at = text.find("-> " + from);
        if (at != std::string::npos) text.replace(at + 3, from.size(), to);
        const std::size_t d = text.find("default      " + from);
        if (d != std::string::npos) text.replace(d + 13, from.size(), to);
    }
    const std::string flowFile = quarntest::tempPath("orders.flow");
    quarntest::spit(flowFile, text);
    std::vector<std::string> run = names;
    run.insert(run.begin(), flowFile);
    run.insert(run.end(), {"--max-messages", "4"});
    FlowProcess flow(run);
    ASSERT_EQ(flow.wait(), 0) << flow.err();
    std::remove(flowFile.c_str());
    EXPECT_NE(flow.out().find("4 received, 4 settled, 1 dead-lettered"), std::string::npos) << flow.out();
    EXPECT_EQ(flowtest::collect(q[1], 1, 5).size(), 1u);
    EXPECT_EQ(flowtest::collect(q[2], 1, 5).size(), 1u);
    EXPECT_EQ(flowtest::collect(q[3], 1, 5).size(), 1u);
    std::vector<Message> dead = flowtest::collect(q[4], 1, 5);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].body, quarntest::slurp(ex + "/flow/order-broken.xml"));
}

// The connections drop in mid-stream: the flow reports it, connects again and goes on; every
// message is published at least once.
TEST_F(BrokerTest, DroppedConnectionIsMadeAgainAndNothingIsLost) {
    Queues q(broker(), "drop", {"in", "out"});
    flowtest::TcpRelay relay(flowtest::brokerPort());
    const int half = 300;
    FlowProcess flow({"--broker", "amqp://guest:guest@127.0.0.1:" + std::to_string(relay.port()) + "/", "--queue",
                      q[0], "--default", q[1], "--route", "order/@region=EU->" + q[1], "--json"});
    for (int i = 0; i < half; ++i) flowtest::publish(broker(), q[0], order(std::to_string(i), "EU"));
    for (int i = 0; i < 500 && broker().queueDepth(q[1]) < 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    relay.cut();
    for (int i = half; i < 2 * half; ++i) flowtest::publish(broker(), q[0], order(std::to_string(i), "EU"));
    // Taken from the output as they come, until every order has been seen (the queue's depth
    // would not do: messages the flow holds unacknowledged are not counted there).
    std::set<std::string> ids;
    {
        AmqpConnection reader(flowtest::brokerAddress());
        reader.prefetch(500);
        reader.consume(q[1]);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ids.size() < static_cast<std::size_t>(2 * half) && std::chrono::steady_clock::now() < end) {
            AmqpConnection::Delivery d;
            if (!reader.nextDelivery(100, d)) continue;
            ids.insert(libxml2Attribute(std::string(reinterpret_cast<const char*>(d.body()), d.size()), "id"));
            reader.ack(d.tag());
        }
    }
    flow.signal(SIGTERM);
    ASSERT_EQ(flow.wait(), 0) << flow.err();
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(2 * half)) << "every message at least once";
    EXPECT_EQ(relay.cuts(), 1);
    EXPECT_NE(flow.err().find("connecting again in 0.5 s"), std::string::npos) << flow.err();
    EXPECT_NE(flow.err().find("connected again"), std::string::npos) << flow.err();
    EXPECT_EQ(flow.counter("connections_lost"), 1);
}

// What retrying cannot mend ends the flow with status 6 and the broker's reason: a login the
// broker refuses, an exchange that does not exist. Nothing taken is lost: the message stays.
TEST_F(BrokerTest, RefusalsEndTheFlowWithStatusSix) {
    Queues q(broker(), "refuse", {"in"});
    FlowProcess login({"--broker", "amqp://guest:wrong@127.0.0.1:" + std::to_string(flowtest::brokerPort()) + "/",
                       "--queue", q[0], "--default", "out"});
    EXPECT_EQ(login.wait(), 6) << login.err();
    EXPECT_NE(login.err().find("ACCESS_REFUSED"), std::string::npos) << login.err();

    flowtest::publish(broker(), q[0], order("1", "EU"));
    FlowProcess exchange({"--broker", flowtest::brokerUrl(), "--queue", q[0], "--exchange", "no.such.exchange." + q[0],
                          "--default", "out"});
    EXPECT_EQ(exchange.wait(), 6) << exchange.err();
    EXPECT_NE(exchange.err().find("404"), std::string::npos) << exchange.err();
    EXPECT_EQ(broker().queueDepth(q[0]), 1u);

    // Dead letters of a queue no flow ever took from: said so, not as the broker's bare 404.
    FlowProcess never({"--broker", flowtest::brokerUrl(), "--queue", q[0] + ".never", "--default", "out", "--dead-letters"});
    EXPECT_EQ(never.wait(), 6) << never.err();
    EXPECT_NE(never.err().find("there is no dead-letter queue " + q[0] + ".never.dead"), std::string::npos) << never.err();
    EXPECT_EQ(never.err().find("NOT_FOUND"), std::string::npos) << never.err();
}

// Headers are input too: a message whose own headers nearly fill the broker's frame (131072 bytes)
// left no room for the headers a dead letter or a rewritten message adds. The library found that
// only after the publish had begun, the flow took the connection for lost and met the message
// again, for ever, the messages behind it never settled. Such a message is now dead-lettered
// with its own headers, without the error's text when only that does not fit; with no room even
// for the rest, the flow stops with status 6 and leaves it in its queue.
TEST_F(BrokerTest, HeadersThatFillTheFrameDoNotStallTheFlow) {
    Queues q(broker(), "frame", {"in", "out", "dead"});
    const std::vector<std::string> common{"--broker", flowtest::brokerUrl(), "--queue", q[0], "--dead-letter", q[2],
                                          "--default", q[1]};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = common;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::string nearlyFull(130800, 'h');
    flowtest::publish(broker(), q[0], "", {{"x-big", nearlyFull}});   // empty: a dead letter
    flowtest::publish(broker(), q[0], order("3", "US"));
    FlowProcess flow(with({"--set", "order/priority=high", "--max-messages", "2"}));
    ASSERT_EQ(flow.wait(), 0) << flow.err();
    const std::vector<Message> dead = flowtest::collect(q[2], 2, 5);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].body, "");
    EXPECT_EQ(dead[0].headers.at("x-big"), nearlyFull);
    EXPECT_EQ(dead[0].headers.at("quarn-error-number"), "5009");
    EXPECT_EQ(dead[0].headers.at("quarn-error-queue"), q[0]);
    const std::vector<Message> out = flowtest::collect(q[1], 2, 5);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].body.find("high"), std::string::npos);

    // Rewritten, it takes the page headers too, and has no room for a dead letter's either.
    flowtest::publish(broker(), q[0], order("2", "EU"), {{"x-big", std::string(131000, 'h')}});
    FlowProcess full(with({"--set", "order/priority=high", "--idle-exit", "3"}));
    EXPECT_EQ(full.wait(), 6) << full.err();
    EXPECT_NE(full.err().find("cannot be dead-lettered"), std::string::npos) << full.err();
    EXPECT_NE(full.err().find("routed to " + q[1] + " cannot be published"), std::string::npos) << full.err();
    EXPECT_EQ(broker().queueDepth(q[0]), 1u) << "the message stays where it was";
}

// A dead-letter queue deleted while the flow runs: the broker returns each dead letter, and the
// message went back to its queue and came straight back, thousands of times a second for as long
// as the flow ran. The flow now makes the queue again, as when it starts, and the message lands there.
TEST_F(BrokerTest, ADeadLetterQueueDeletedMidRunIsMadeAgain) {
    Queues q(broker(), "redead", {"in", "out", "dead"});
    FlowProcess flow({"--broker", flowtest::brokerUrl(), "--queue", q[0], "--dead-letter", q[2], "--default", q[1],
                      "--idle-exit", "3", "--json"});
    for (int i = 0; i < 100 && flow.err().find("consuming from") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    broker().deleteQueue(q[2]);
    flowtest::publish(broker(), q[0], "<order>");
    ASSERT_EQ(flow.wait(), 0) << flow.err();
    EXPECT_LE(flow.counter("requeued"), 2) << flow.err().substr(0, 500);
    EXPECT_EQ(flow.counter("deadLettered"), 1);
    EXPECT_NE(flow.err().find("made the dead-letter queue " + q[2] + " again"), std::string::npos) << flow.err().substr(0, 500);
    const std::vector<Message> dead = flowtest::collect(q[2], 1, 5);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].body, "<order>");
}

namespace {
// The local addresses of the listening TCP sockets on `port`, as /proc/net/tcp and tcp6 give
// them (hex, as the kernel writes them: 0100007F is 127.0.0.1).
std::vector<std::string> listeningAddresses(int port) {
    std::vector<std::string> found;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(quarntest::slurp(table));
        std::string line;
        std::getline(lines, line);   // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const std::size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == wanted)
                found.push_back(local.substr(0, colon));
        }
    }
    return found;
}
} // namespace

// scripts/broker promises a broker on loopback: not only its AMQP port but every port its node
// opens (the distribution port, and the Erlang port mapper it starts) listens on 127.0.0.1 or ::1
// and on no other address. A broker of the test's own, on ports of its own, is started and stopped.
TEST(BrokerScript, EveryPortItOpensListensOnLoopbackOnly) {
    if (::access("/usr/lib/rabbitmq/bin/rabbitmq-server", X_OK) != 0)
        GTEST_SKIP() << "rabbitmq-server is not installed (scripts/setup installs it)";
    const int amqp = 6100 + ::getpid() % 800, distribution = amqp + 20000, epmd = 14400 + ::getpid() % 800;
    const std::string dir = quarntest::tempPath("broker");
    const std::string env = "QUARN_BROKER_PORT=" + std::to_string(amqp) + " QUARN_BROKER_DIR=" + quarntest::quote(dir) +
                            " ERL_EPMD_PORT=" + std::to_string(epmd) + " ";
    const std::string script = quarntest::quote(std::string(QUARN_SOURCE_DIR) + "/scripts/broker");
    const quarntest::Result started = quarntest::shell(env + script + " start");
    std::map<int, std::vector<std::string>> listening;
    for (int port : {amqp, distribution, epmd}) listening[port] = listeningAddresses(port);
    quarntest::shell(env + script + " stop");
    quarntest::shell("ERL_EPMD_PORT=" + std::to_string(epmd) + " epmd -kill");
    quarntest::shell("rm -rf " + quarntest::quote(dir));
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    for (const auto& [port, addresses] : listening) {
        EXPECT_FALSE(addresses.empty()) << "nothing listens on port " << port;
        for (const std::string& a : addresses)
            EXPECT_TRUE(a == "0100007F" || a == "00000000000000000000000001000000")
                << "port " << port << " listens on " << a << " (hex), not on loopback";
    }
}
