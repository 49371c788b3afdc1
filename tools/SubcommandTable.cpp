#include "tools/SubcommandTable.hpp"

#include "host/KelEncodingDetector.hpp"
#include "tools/FlowCommand.hpp"
#include "tools/QuarnCommand.hpp"
#include "tools/QuerySubcommands.hpp"
#include "tools/ViewCommand.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {
using Option = SubcommandTable::Option;
using UsageError = QuarnOptions::UsageError;

int number(const std::string& option, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || n < INT_MIN || n > INT_MAX)
        throw UsageError(option + " needs a number, not '" + text + "'");
    return static_cast<int>(n);
}

int byteOrder(const std::string& option, const std::string& text) {
    const int e = KelEncodingDetector::encodingForName(text);
    if (e == 0) throw UsageError(option + " must be be or le, not '" + text + "'");
    return e;
}

// The byte-order field of an encoding value must say big-endian (1) or little-endian (2).
int encodingOption(const std::string& option, const std::string& text) {
    const int e = number(option, text);
    if (!KelEncodingDetector::namesByteOrder(e))
        throw UsageError(option + " " + text + ": " + KelEncodingDetector::kByteOrderRule);
    return e;
}

// --- Every subcommand but flow ---
const Option kHelp{"--help", "-h", nullptr, "show this help", [](QuarnOptions& o, const std::string&) { o.help = true; }};
const Option kVerbose{"--verbose", "-v", nullptr, "report a bad document with its whole chain of messages",
                      [](QuarnOptions& o, const std::string&) { o.verbose = true; }};
const Option kErrorFormat{"--error-format", nullptr, "text|json", "how a bad document is reported on standard error",
                          [](QuarnOptions& o, const std::string& v) {
                              if (v != "text" && v != "json")
                                  throw UsageError("--error-format must be text or json, not '" + v + "'");
                              o.jsonErrors = v == "json";
                          }};
const Option kTraceLevel{"--trace-level", nullptr, "N", "trace from level N (0 to 9)",
                         [](QuarnOptions& o, const std::string& v) {
                             o.traceLevel = number("--trace-level", v);
                             if (o.traceLevel < 0 || o.traceLevel > 9)
                                 throw UsageError("--trace-level needs a number from 0 to 9, not '" + v + "'");
                         }};
const Option kTraceFile{"--trace-file", nullptr, "FILE", "write the trace to FILE",
                        [](QuarnOptions& o, const std::string& v) { o.traceFile = v; }};

// --- Subcommands that read a message ---
const Option kCcsid{"--ccsid", nullptr, "N|NAME", "the input's code page (default: found from its bytes)",
                    [](QuarnOptions& o, const std::string& v) {
                        o.ccsid = MessageOptions::ccsidNamed("--ccsid", v, o.encoding, o.encodingGiven);
                    }};
const Option kEncoding{"--encoding", nullptr, "E", "the input's encoding value (default 546)",
                       [](QuarnOptions& o, const std::string& v) {
                           o.encoding = encodingOption("--encoding", v);
                           o.encodingGiven = true;
                       }};
const Option kByteOrder{"--byte-order", nullptr, "be|le", "the input's byte order, as --encoding says it",
                        [](QuarnOptions& o, const std::string& v) {
                            o.encoding = byteOrder("--byte-order", v);
                            o.encodingGiven = true;
                        }};
const Option kDomain{"--domain", nullptr, "XML|JMSMap|JMSStream", "the parser domain (default XML)",
                     [](QuarnOptions& o, const std::string& v) {
                         if (v != "XML" && v != "JMSMap" && v != "JMSStream")
                             throw UsageError("--domain must be XML, JMSMap or JMSStream");
                         o.domain = v;
                     }};
const Option kJson{"--json", nullptr, nullptr, "print the result as JSON",
                   [](QuarnOptions& o, const std::string&) { o.json = true; }};

// --- Subcommands that write a message ---
const Option kOutCcsid{"--out-ccsid", nullptr, "N|NAME", "the output's code page (default: the input's)",
                       [](QuarnOptions& o, const std::string& v) {
                           o.outCcsid = MessageOptions::ccsidNamed("--out-ccsid", v, o.outEncoding, o.outEncodingGiven);
                       }};
const Option kOutEncoding{"--out-encoding", nullptr, "E", "the output's encoding value (default: the input's)",
                          [](QuarnOptions& o, const std::string& v) {
                              o.outEncoding = encodingOption("--out-encoding", v);
                              o.outEncodingGiven = true;
                          }};
const Option kOutByteOrder{"--out-byte-order", nullptr, "be|le", "the output's byte order",
                           [](QuarnOptions& o, const std::string& v) {
                               o.outEncoding = byteOrder("--out-byte-order", v);
                               o.outEncodingGiven = true;
                           }};
const Option kSet{"--set", nullptr, "PATH=VALUE", "set every node PATH selects to VALUE",
                  [](QuarnOptions& o, const std::string& v) {
                      // The '=' that ends the path is the first one outside predicates and quotes.
                      const std::size_t eq = QuarnOptions::pathValueSeparator(v);
                      if (eq == std::string::npos || eq == 0) throw UsageError("--set needs PATH=VALUE, not '" + v + "'");
                      o.edits.emplace_back(QuarnOptions::Edit::Set, v.substr(0, eq), v.substr(eq + 1));
                  }};
const Option kDelete{"--delete", "-d", "PATH", "delete every node PATH selects",
                     [](QuarnOptions& o, const std::string& v) { o.edits.emplace_back(QuarnOptions::Edit::Delete, v, ""); }};
const Option kNoSpanReuse{"--no-span-reuse", nullptr, nullptr, "write every element as markup, copying nothing",
                          [](QuarnOptions& o, const std::string&) { o.spanReuse = false; }};
const Option kNoPassthrough{"--no-passthrough", nullptr, nullptr,
                            "write an unchanged message from its tree, not handed back whole",
                            [](QuarnOptions& o, const std::string&) { o.passthrough = false; }};
const Option kNoDeclaration{"--no-declaration", nullptr, nullptr,
                            "add no XML declaration naming an output page other than UTF-8 or UTF-16",
                            [](QuarnOptions& o, const std::string&) { o.declaration = false; }};
const Option kCheck{"--check", nullptr, nullptr, "check the whole input even where it was scanned already",
                    [](QuarnOptions& o, const std::string&) { o.check = QuarnOptions::CheckAlways; }};
const Option kNoCheck{"--no-check", nullptr, nullptr, "pass on bytes never scanned without checking them",
                      [](QuarnOptions& o, const std::string&) { o.check = QuarnOptions::CheckNever; }};
const Option kOutput{"-o", nullptr, "OUT", "write the message to OUT, whole or not at all (- : standard output)",
                     [](QuarnOptions& o, const std::string& v) {
                         // An empty name (an unset variable in `-o "$OUT"`) is no file: it would
                         // have written to standard output, as no -o does, with success reported.
                         if (v.empty()) throw UsageError("-o needs a file name (- for standard output)");
                         o.output = v;
                     }};

// --- write's edits, as xmlstarlet ed takes them: each modifier belongs to the edit before it ---
QuarnOptions::Edit& lastEdit(QuarnOptions& o, const char* option, bool (*fits)(QuarnOptions::Edit::Kind)) {
    if (o.edits.empty() || !fits(o.edits.back().kind))
        throw UsageError(std::string(option) + " goes after the edit it belongs to (-s, -i, -a, -r or -u)");
    return o.edits.back();
}
bool adds(QuarnOptions::Edit::Kind k) {
    return k == QuarnOptions::Edit::Subnode || k == QuarnOptions::Edit::Insert || k == QuarnOptions::Edit::Append;
}
bool takesValue(QuarnOptions::Edit::Kind k) {
    return adds(k) || k == QuarnOptions::Edit::Rename || k == QuarnOptions::Edit::Update;
}
bool updates(QuarnOptions::Edit::Kind k) { return k == QuarnOptions::Edit::Update; }
const Option kSubnode{"--subnode", "-s", "PATH", "add a node (-t, -n, -v) as the last child of each node PATH selects",
                      [](QuarnOptions& o, const std::string& v) { o.edits.emplace_back(QuarnOptions::Edit::Subnode, v, ""); }};
const Option kInsert{"--insert", "-i", "PATH", "add a node (-t, -n, -v) before each node PATH selects",
                     [](QuarnOptions& o, const std::string& v) { o.edits.emplace_back(QuarnOptions::Edit::Insert, v, ""); }};
const Option kAppend{"--append", "-a", "PATH", "add a node (-t, -n, -v) after each node PATH selects",
                     [](QuarnOptions& o, const std::string& v) { o.edits.emplace_back(QuarnOptions::Edit::Append, v, ""); }};
const Option kRename{"--rename", "-r", "PATH", "rename each element or attribute PATH selects to the -v NAME",
                     [](QuarnOptions& o, const std::string& v) { o.edits.emplace_back(QuarnOptions::Edit::Rename, v, ""); }};
const Option kUpdate{"--update", "-u", "PATH", "set each node PATH selects to -v VALUE, or to -x EXPR",
                     [](QuarnOptions& o, const std::string& v) { o.edits.emplace_back(QuarnOptions::Edit::Update, v, ""); }};
const Option kNodeType{"--type", "-t", "elem|attr|text", "the kind of node -s, -i or -a adds",
                       [](QuarnOptions& o, const std::string& v) {
                           if (v != "elem" && v != "attr" && v != "text")
                               throw UsageError("-t must be elem, attr or text, not '" + v + "'");
                           lastEdit(o, "-t", adds).nodeType = v;
                       }};
const Option kNodeName{"--name", "-n", "NAME", "the name of the node -s, -i or -a adds",
                       [](QuarnOptions& o, const std::string& v) { lastEdit(o, "-n", adds).name = v; }};
const Option kNodeValue{"--value", "-v", "VALUE", "the value of the edit before it (for -r: the new name)",
                        [](QuarnOptions& o, const std::string& v) {
                            QuarnOptions::Edit& e = lastEdit(o, "-v", takesValue);
                            e.value = v;
                            e.valueGiven = true;
                        }};
const Option kExpression{"--expr", "-x", "EXPR", "for -u: the value of EXPR with the node as its context",
                         [](QuarnOptions& o, const std::string& v) { lastEdit(o, "-x", updates).expression = v; }};
// write's -v is the value of an edit, as in xmlstarlet; --verbose keeps its long name there.
const Option kVerboseLong{"--verbose", nullptr, nullptr, "report a bad document with its whole chain of messages",
                          [](QuarnOptions& o, const std::string&) { o.verbose = true; }};

// --- Folders of output ---
const Option kJobs{"--jobs", nullptr, "N", "write on N threads (default: one per core)",
                   [](QuarnOptions& o, const std::string& v) {
                       o.jobs = number("--jobs", v);
                       if (o.jobs < 1) throw UsageError("--jobs needs a number of threads of 1 or more");
                   }};
const Option kProgress{"--progress", nullptr, nullptr, "show progress on standard error",
                       [](QuarnOptions& o, const std::string&) { o.progress = QuarnOptions::ProgressOn; }};
const Option kNoProgress{"--no-progress", nullptr, nullptr, "show no progress, even on a terminal",
                         [](QuarnOptions& o, const std::string&) { o.progress = QuarnOptions::ProgressOff; }};
const Option kRecursive{"--recursive", "-r", nullptr, "take the folders below INDIR too",
                        [](QuarnOptions& o, const std::string&) { o.recursive = true; }};
const Option kInclude{"--include", nullptr, "GLOB", "take only files whose name matches GLOB",
                      [](QuarnOptions& o, const std::string& v) { o.includes.push_back(v); }};
const Option kReplace{"--replace", nullptr, nullptr, "replace what OUTDIR holds",
                      [](QuarnOptions& o, const std::string&) { o.replace = true; }};
const Option kInPlace{"--in-place", nullptr, nullptr, "OUTDIR may be INDIR: replace each message by its output",
                      [](QuarnOptions& o, const std::string&) { o.inPlace = true; }};
const Option kSyncEach{"--sync-each", nullptr, nullptr, "sync every file as it is written",
                       [](QuarnOptions& o, const std::string&) { o.syncEach = true; }};
const Option kIndent{"--indent", nullptr, "N", "indent N spaces a level (default 2, at most 16)",
                     [](QuarnOptions& o, const std::string& v) {
                         o.indent = number("--indent", v);
                         if (o.indent < 0 || o.indent > 16) throw UsageError("--indent needs a number from 0 to 16");
                     }};
const Option kFirst{"--first", nullptr, nullptr, "stop at the first node, scanning no further",
                    [](QuarnOptions& o, const std::string&) { o.first = true; }};
const Option kNamespace{"--namespace", "-N", "PREFIX=URI",
                        "bind PREFIX: p:name matches what the document's declarations put in URI (repeatable)",
                        [](QuarnOptions& o, const std::string& binding) {
                            const std::size_t eq = binding.find('=');
                            if (eq == 0 || eq == std::string::npos || eq + 1 == binding.size() ||
                                binding.find(':') < eq)
                                throw UsageError("-N takes PREFIX=URI, not '" + binding + "'");
                            o.namespaces.emplace_back(binding.substr(0, eq), binding.substr(eq + 1));
                        }};

// --- quarn flow: FlowOptions reads these itself; the table says which there are ---
const Option kFlowHelp{"--help", "-h", nullptr, "show this help", nullptr};
const Option kFlowBroker{"--broker", nullptr, "URL", "the broker (default amqp://guest:guest@127.0.0.1:5699/)", nullptr};
const Option kFlowQueue{"--queue", nullptr, "Q", "the queue the messages come from", nullptr};
const Option kFlowExchange{"--exchange", nullptr, "X", "the exchange they go to (default: the default exchange)", nullptr};
const Option kFlowDeadLetter{"--dead-letter", nullptr, "Q", "where failed messages go (default Q.dead)", nullptr};
const Option kFlowRoute{"--route", nullptr, "'PATH[=VALUE]->KEY'", "route a message that PATH selects (with VALUE) to KEY",
                        nullptr};
const Option kFlowDefault{"--default", nullptr, "KEY", "the routing key of a message no rule routes", nullptr};
const Option kFlowSet{"--set", nullptr, "PATH=VALUE", "set every node PATH selects to VALUE", nullptr};
const Option kFlowDelete{"--delete", nullptr, "PATH", "delete every node PATH selects", nullptr};
const Option kFlowCcsid{"--ccsid", nullptr, "N|NAME", "a message's code page when its headers give none", nullptr};
const Option kFlowEncoding{"--encoding", nullptr, "E", "a message's encoding value when its headers give none", nullptr};
const Option kFlowOutCcsid{"--out-ccsid", nullptr, "N|NAME", "the output's code page", nullptr};
const Option kFlowOutEncoding{"--out-encoding", nullptr, "E", "the output's encoding value", nullptr};
const Option kFlowDomain{"--domain", nullptr, "XML|JMSMap|JMSStream", "the parser domain (default XML)", nullptr};
const Option kFlowPrefetch{"--prefetch", nullptr, "N", "messages in flight (default 50)", nullptr};
const Option kFlowFullWalk{"--full-walk", nullptr, nullptr, "build every message's whole tree before routing", nullptr};
const Option kFlowNoCheck{"--no-check", nullptr, nullptr, "pass a message on unscanned without checking it", nullptr};
const Option kFlowMaxMessages{"--max-messages", nullptr, "N", "stop after N messages", nullptr};
const Option kFlowIdleExit{"--idle-exit", nullptr, "SECONDS", "stop after SECONDS without a message", nullptr};
const Option kFlowJson{"--json", nullptr, nullptr, "print the counters as JSON", nullptr};
const Option kFlowSend{"--send", nullptr, "FILE...", "put the files into Q and exit", nullptr};
const Option kFlowDeadLetters{"--dead-letters", nullptr, nullptr, "list the dead letters with their errors", nullptr};
const Option kFlowRequeue{"--requeue", nullptr, nullptr, "with --dead-letters: send them back to Q", nullptr};
const Option kFlowTraceLevel{"--trace-level", nullptr, "N", "trace from level N (0 to 9)", nullptr};
const Option kFlowTraceFile{"--trace-file", nullptr, "FILE", "write the trace to FILE", nullptr};

std::vector<const Option*> common(std::vector<const Option*> own) {
    for (const Option* o : {&kVerbose, &kErrorFormat, &kTraceLevel, &kTraceFile, &kHelp}) own.push_back(o);
    return own;
}
std::vector<const Option*> reading(std::vector<const Option*> own) {
    own.insert(own.begin(), {&kCcsid, &kEncoding, &kByteOrder, &kDomain});
    return common(own);
}
// What write, stats and batch share: the output page and the edits.
std::vector<const Option*> writing(std::vector<const Option*> own) {
    own.insert(own.begin(), {&kOutCcsid, &kOutEncoding, &kOutByteOrder, &kSet, &kDelete, &kNoSpanReuse,
                             &kNoPassthrough, &kNoDeclaration, &kCheck, &kNoCheck});
    return reading(own);
}

std::vector<const Option*> withoutShortVerbose(std::vector<const Option*> options) {
    for (const Option*& o : options)
        if (o == &kVerbose) o = &kVerboseLong;
    return options;
}

int runSplit(const QuarnOptions& o, const ParserPlugin& plugin) { return QuarnCommand::split(o, plugin); }
int runFlow(const std::vector<std::string>& arguments) { return FlowCommand().run(arguments); }

std::vector<SubcommandTable::Subcommand> makeTable() {
    return {
        {"tree", "FILE", "print the element tree (type, name, value, [span] when the element's bytes can be reused)",
         "  Prints every element: type, name, value, and [span] when its original bytes are reusable.\n"
         "  Lines are indented two spaces a level up to 40 levels; deeper ones say '(depth N)'.\n",
         "examples/purchase-order.xml", reading({&kJson}), QuarnCommand::tree, nullptr},
        {"check", "FILE", "parse the whole message and run the tree checks",
         "  Parses the whole message and runs the tree checks; prints the number of XML elements (tags)\n"
         "  and of syntax elements of every kind (attributes, text, prolog and root included).\n",
         "examples/purchase-order.xml", reading({&kJson}), QuarnCommand::check, nullptr},
        {"write", "FILE", "write the message back, optionally edited or in another code page",
         "  Writes the message back (standard output by default). PATH: names from the document element\n"
         "  down, '/' between them, optional [n], optional final @attribute, e.g. order/item[2]/@qty;\n"
         "  any path of 'quarn select' works, and every node it selects is changed.\n"
         "  A message without an XML declaration written in a page other than UTF-8 or UTF-16 gets one\n"
         "  naming that page. An unchanged message is handed back whole; what was never scanned is\n"
         "  checked first unless --no-check.\n"
         "  Edits run in the order given, as xmlstarlet ed's: -s, -i and -a add a node of type -t named\n"
         "  -n with value -v under, before or after each node PATH selects (an attr goes on the node\n"
         "  itself); -r renames to -v; -u sets to -v, or to -x EXPR computed with the node as context.\n",
         "examples/purchase-order.xml --set order/item[2]/@qty=5 -o out.xml",
         withoutShortVerbose(writing({&kOutput, &kSubnode, &kInsert, &kAppend, &kRename, &kUpdate, &kNodeType,
                                      &kNodeName, &kNodeValue, &kExpression})),
         QuarnCommand::write, nullptr},
        {"get", "FILE PATH", "print the value of the first node PATH selects, scanning no further",
         "  Prints the value of the first node PATH selects, as UTF-8: an attribute's or a text's value,\n"
         "  an element's text (exit status 3 when PATH selects nothing). PATH is a path expression as for\n"
         "  'quarn select'; a number, string or boolean prints its value.\n",
         "examples/purchase-order.xml order/@id", reading({&kNamespace}), QuerySubcommands::get, nullptr},
        {"select", "FILE EXPR", "print every node a path expression selects (elements as their XML)",
         "  Prints every node EXPR selects, in document order, one per line: elements as their XML copied\n"
         "  from the message, attributes and text as their values; a number, string or boolean\n"
         "  (count(PATH), sum(PATH), string(PATH), PATH > 4) prints its value. The walk deletes what it\n"
         "  has passed, so a query over a large message holds about one record in memory.\n"
         "  EXPR: XPath 1.0 without named axes, variables, lang() and id(): /a/b, a/b (from the document),\n"
         "  //b, *, @name, @*, .., text(), node(), comment(), [2], [last()], [@id='x'], (//b)[2], a | b,\n"
         "  + - * div mod, = != < > and or, and the core functions (contains(), substring(), concat() ...).\n",
         "examples/purchase-order.xml '//item[@qty>1]/@sku'", reading({&kFirst, &kNamespace}), QuerySubcommands::select,
         nullptr},
        {"batch", "INDIR OUTDIR", "write every message of INDIR into OUTDIR, on all cores",
         "  Writes every file of INDIR to OUTDIR under the same name, as 'quarn write' would, on N threads;\n"
         "  --recursive makes the same folders below OUTDIR. A progress bar with the rate and the time\n"
         "  left goes to standard error when it is a terminal.\n"
         "  A failed message leaves no file and does not stop the others; the summary lists it, and the\n"
         "  exit status is then 1. OUTDIR must be new or empty (after a run with --replace it holds only\n"
         "  what the run wrote); OUTDIR may be INDIR only with --in-place (a failed message is left as it\n"
         "  was). Files are synced to disk once per thousand and at the end, each renamed into place only\n"
         "  then; into a new or empty OUTDIR of your own the run is written in a hidden folder beside it\n"
         "  (folders below and all) that becomes OUTDIR in one rename at the end. Replacing files\n"
         "  (--replace, --in-place), nothing is renamed before the run is through: a run that is\n"
         "  interrupted or fails leaves them as they were. Where OUTDIR is your own, the new tree\n"
         "  (folders below and the files kept, linked) is written beside it and the two trade names in\n"
         "  one step, so that even a crash leaves the earlier run or the new one, never both. A later\n"
         "  run into OUTDIR removes what a killed run left there or beside it. An entry that is no regular\n"
         "  file (a FIFO, a socket, a device) is not read; the summary counts it, and --verbose names it.\n",
         "examples/batch out --out-ccsid 1200 --jobs 2",
         writing({&kJobs, &kProgress, &kNoProgress, &kRecursive, &kInclude, &kReplace, &kInPlace, &kSyncEach, &kJson}),
         QuarnCommand::batch, nullptr},
        {"split", "FILE PATH OUTDIR", "write every element PATH names as a document of its own",
         "  Writes every element that PATH names (the same-named children of every element its other steps\n"
         "  name) to OUTDIR/NAME-000001.xml, NAME-000002.xml, ... (a prefixed NAME with '_' for its colon),\n"
         "  each a document of its own, copied from the input where it can be, with a declaration when the\n"
         "  output page needs one (XML 1.1 records always say so). Each record stands alone: the\n"
         "  namespaces, xml:lang and xml:space in scope are declared on it, entity references are\n"
         "  expanded, and defaulted attributes and the values the document type normalises are written. Memory stays flat however many records the message holds when\n"
         "  PATH is plain names (a/b/c); another form must select one parent. The whole input is checked\n"
         "  first unless --no-check. OUTDIR must be new or empty. Files are synced once per thousand and\n"
         "  at the end; into a new or empty OUTDIR of your own the run is written in a hidden folder beside\n"
         "  it that becomes OUTDIR in one rename at the end (a failed write or an interrupt leaves none).\n"
         "  With --replace the records of an earlier run are replaced only once the whole run has\n"
         "  succeeded: a run that fails or is interrupted leaves them as they were. Where OUTDIR is\n"
         "  your own, the new folder (the folders in it and the files kept, linked) is written beside it\n"
         "  and the two trade names in one step, so that even a crash leaves the earlier records or the\n"
         "  new ones, never both. A later run into OUTDIR removes what a killed run left there.\n",
         "examples/purchase-order.xml order/item out",
         reading({&kOutCcsid, &kOutEncoding, &kOutByteOrder, &kCheck, &kNoCheck, &kReplace, &kSyncEach, &kProgress,
                  &kNoProgress, &kJson}),
         runSplit, nullptr},
        {"stats", "FILE", "write the message and show what was parsed, copied and rewritten",
         "  Writes the message as 'quarn write' would (to OUT, or nowhere) and shows, after the edits and\n"
         "  after the write, the elements built and scan steps run, the bytes copied from the input and\n"
         "  written as markup, and the time of each phase.\n",
         "examples/purchase-order.xml --set order/item[2]/@qty=5", writing({&kOutput, &kJson}), QuarnCommand::stats,
         nullptr},
        {"c14n", "FILE", "write the message as canonical XML 1.0 with comments, as xmllint --c14n does",
         "  Writes the canonical form of the message in UTF-8: no declaration or document type, entity\n"
         "  references expanded, defaulted attributes written, namespace declarations not already in\n"
         "  scope and then attributes in canonical order, empty elements as start and end tags, text and\n"
         "  attribute values escaped as canonical XML says, line ends as new lines. The message is\n"
         "  checked whole first; then each node is written as the walk passes it and freed behind it.\n",
         "examples/purchase-order.xml -o canonical.xml", reading({&kOutput}), ViewCommand::c14n, nullptr},
        {"format", "FILE", "write the message indented, one element a line where there is no text among them",
         "  Writes the message in UTF-8 with its declaration (naming UTF-8) and document type, every\n"
         "  element whose children are elements, comments and instructions with one child a line, indented\n"
         "  --indent spaces a level: the whitespace between them is replaced. An element with text or\n"
         "  CDATA among its children is written as it is inside. Entity references are expanded and\n"
         "  defaulted attributes written; an empty element is written as <name/>. The message is checked\n"
         "  whole first; then each node is written as the walk passes it and freed behind it.\n",
         "examples/purchase-order.xml --indent 4 -o indented.xml", reading({&kIndent, &kOutput}), ViewCommand::format,
         nullptr},
        {"flow", "[FLOWFILE]", "route the messages of a RabbitMQ queue by their content, lazily",
         "  Takes the messages of queue Q of a RabbitMQ broker, routes each by the first rule whose path\n"
         "  selects something (with that value, if given), else to the default key, and publishes it,\n"
         "  edited or in the output page if asked, else as its own bytes. The settings of FLOWFILE are\n"
         "  the options' names without their dashes, one a line ('queue orders.in').\n"
         "  A message's page comes from its headers quarn-ccsid and quarn-encoding, else --ccsid and\n"
         "  --encoding, else its bytes, as for files. A message that fails goes to the dead-letter queue (Q.dead)\n"
         "  with headers quarn-error-number, -text, -line, -column; one passed on unscanned is checked whole\n"
         "  first (without a tree) unless --no-check. A message is acknowledged only after\n"
         "  the broker confirmed what was published for it. SIGTERM finishes the messages in flight and\n"
         "  stops; SIGUSR1 prints the counters, as does the end. --send puts files into Q and exits.\n"
         "  --dead-letters lists the dead letters with their errors, leaving them there; with --requeue\n"
         "  it sends them back to Q without the error headers.\n",
         "examples/orders.flow --idle-exit 2",
         {&kFlowBroker, &kFlowQueue, &kFlowRoute, &kFlowDefault, &kFlowExchange, &kFlowDeadLetter, &kFlowSet,
          &kFlowDelete, &kFlowCcsid, &kFlowEncoding, &kFlowOutCcsid, &kFlowOutEncoding, &kFlowDomain, &kFlowPrefetch,
          &kFlowFullWalk, &kFlowNoCheck, &kFlowMaxMessages, &kFlowIdleExit, &kFlowJson, &kFlowSend, &kFlowDeadLetters,
          &kFlowRequeue, &kFlowTraceLevel, &kFlowTraceFile, &kFlowHelp},
         nullptr, runFlow},
    };
}

// The arguments a subcommand takes, as its operands name them ("FILE PATH"): a count that
// differs says what was given and what was meant (one FILE at a time, say).
void checkArguments(const SubcommandTable::Subcommand& sub, const std::vector<std::string>& given) {
    const std::string expected = sub.operands;
    std::size_t wanted = 1;
    for (char c : expected) wanted += c == ' ';
    if (given.size() == wanted) return;
    std::string got;
    for (const std::string& g : given) got += (got.empty() ? "'" : ", '") + g + "'";
    std::string message = "quarn " + std::string(sub.name) + " takes " + expected +
                          (given.empty() ? std::string("; none was given")
                                         : ", not " + std::to_string(given.size()) + " argument" +
                                               (given.size() == 1 ? "" : "s") + " (" + got + ")");
    if (given.size() > wanted && expected.rfind("FILE", 0) == 0) message += ": one FILE at a time (batch takes a folder)";
    throw UsageError(message);
}

std::string optionNames(const SubcommandTable::Subcommand& sub) {
    std::string names;
    for (const Option* o : sub.options) {
        names += std::string(" ") + o->name;
        if (o->alias) names += std::string(" ") + o->alias;
    }
    return names;
}

// Splits "--name=value"; after "--" every argument is an operand.
struct Argument {
    std::string name;
    std::string attached;
    bool hasAttached = false;
};
Argument split(const std::string& text) {
    Argument a{text, std::string(), false};
    const std::size_t eq = text.find('=');
    if (text.rfind("--", 0) == 0 && text.size() > 2 && eq != std::string::npos) {
        a.attached = text.substr(eq + 1);
        a.hasAttached = true;
        a.name.resize(eq);
    }
    return a;
}
} // namespace

const std::vector<SubcommandTable::Subcommand>& SubcommandTable::subcommands() {
    static const std::vector<Subcommand> table = makeTable();
    return table;
}

const SubcommandTable::Subcommand* SubcommandTable::find(const std::string& name) {
    for (const Subcommand& s : subcommands())
        if (name == s.name) return &s;
    return nullptr;
}

const SubcommandTable::Option* SubcommandTable::option(const Subcommand& sub, const std::string& name) {
    for (const Option* o : sub.options)
        if (name == o->name || (o->alias && name == o->alias)) return o;
    return nullptr;
}

QuarnOptions::UnknownOption SubcommandTable::unknownOption(const Subcommand& sub, const std::string& typed) {
    QuarnOptions::UnknownOption e(typed, sub.name);
    const std::string guess = QuarnOptions::closestOption(typed, optionNames(sub));
    if (guess.empty()) return e;
    QuarnOptions::UnknownOption guessed(typed, sub.name, "; did you mean " + guess + "?");
    return guessed;
}

QuarnOptions SubcommandTable::parse(const Subcommand& sub, const std::vector<std::string>& arguments) {
    QuarnOptions o;
    o.subcommand = sub.name;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (optionsEnded || arguments[i].size() < 2 || arguments[i][0] != '-') {
            o.positional.push_back(arguments[i]);
            continue;
        }
        if (arguments[i] == "--") {
            optionsEnded = true;
            continue;
        }
        const Argument a = split(arguments[i]);
        const Option* option = SubcommandTable::option(sub, a.name);
        if (!option || !option->apply) throw unknownOption(sub, a.name);
        if (!option->value) {
            if (a.hasAttached) throw UsageError(a.name + " takes no value");
            option->apply(o, std::string());
        } else if (a.hasAttached) {
            option->apply(o, a.attached);
        } else {
            if (i + 1 >= arguments.size()) throw UsageError(a.name + " needs a value");
            option->apply(o, arguments[++i]);
        }
    }
    if (!o.help) {
        checkArguments(sub, o.positional);
        o.checkEdits();
    }
    return o;
}

std::string SubcommandTable::help(const Subcommand& sub) {
    std::string text = std::string("usage: quarn ") + sub.name + " " + sub.operands + " [options]\n" + sub.description +
                       "options:\n";
    for (const Option* o : sub.options) {
        std::string names = std::string("  ") + (o->alias ? std::string(o->alias) + ", " : std::string()) + o->name;
        if (o->value) names += std::string(" ") + o->value;
        // Names and help on one line where they fit, else the help on a line of its own.
        const std::size_t column = 30;
        text += names.size() + 2 <= column ? names + std::string(column - names.size(), ' ')
                                           : names + "\n" + std::string(column, ' ');
        text += std::string(o->help) + "\n";
    }
    return text + "  example: quarn " + sub.name + " " + sub.example + "\n";
}

std::string SubcommandTable::usage() {
    std::string text = "Usage: quarn SUBCOMMAND [options]\n\n";
    for (const Subcommand& s : subcommands()) {
        std::string left = std::string("  ") + s.name + " " + s.operands;
        text += left + std::string(left.size() + 2 <= 23 ? 23 - left.size() : 2, ' ') + s.summary + "\n";
    }
    return text +
           "\n"
           "Every subcommand but flow takes --verbose, --error-format text|json, --trace-level N and\n"
           "--trace-file F; those that read a message take --ccsid N|NAME (default: found from the message),\n"
           "--encoding E (default 546) or --byte-order be|le, and --domain XML|JMSMap|JMSStream.\n"
           "FILE may be - for standard input (1 GiB at most), and -o - is standard output.\n"
           "An option's value may also follow it after '=' (--ccsid=1200); '--' ends the options.\n"
           "'quarn --version' prints the version.\n"
           "'quarn SUBCOMMAND --help' shows the options of one subcommand, with an example.\n"
           "The parser plug-in libquarnparse is found next to quarn, in ../lib from it, or at the path in\n"
           "the environment variable QUARN_PARSER_PLUGIN.\n"
           "Exit status: 0 ok, 1 bad document (batch: a message failed), 2 usage error, 3 path selects nothing,\n"
           "4 the parser plug-in cannot be loaded, 5 the output cannot be written, 6 the broker refused a flow.\n";
}

std::string SubcommandTable::closestSubcommand(const std::string& typed) {
    // Subcommands are matched as if they were options, so that one matcher serves both.
    std::string names;
    for (const Subcommand& s : subcommands()) names += std::string(" --") + s.name;
    names += " --help --version";
    const bool dashed = typed.rfind("--", 0) == 0;
    std::string guess = QuarnOptions::closestOption(dashed ? typed : "--" + typed, names);
    if (!dashed && guess.rfind("--", 0) == 0 && guess != "--help" && guess != "--version") guess.erase(0, 2);
    return guess;
}
