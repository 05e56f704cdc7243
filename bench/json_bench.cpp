// Parse and write throughput of the tavik JSON reader and writer next to
// RapidJSON and simdjson, all on the same inputs in the same binary.
//
//   json_bench [--corpus DIR] [--events NAME=FILE]... [--agent AGENT] [Google Benchmark flags]
//
// Inputs: twitter, citm_catalog and canada from DIR, each one document, and
// each FILE, an agent event stream read line by line the way run() reads it
// (LF ends a line, one CR before it is dropped; lines that are not JSON fail
// in every parser alike). On the streams also: the strict UTF-8 check of the
// whole text, and, with AGENT (bench/agent.c), run_command collecting the
// file as the agent's output (the drain).
//
// Bytes per second: parse figures count the input text; write figures count
// the compact text that tavik writes for the same documents, for both
// writers, so that every ratio of two figures is a ratio of times.
//
// DIR defaults to $TAVIK_BENCH_CORPUS, else to the shared/corpus directory
// beside the source tree that the build was configured from.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "models/sequence_writer.hpp"
#include "runner/agent_output.hpp"
#include "runner/run_command.hpp"
#include "support/byte_buffer.hpp"
#include "support/utf8.hpp"

namespace {

constexpr const char* kCorpusNames[] = {"twitter", "citm_catalog", "canada"};

constexpr const char* kUsage =
    "usage: json_bench [--corpus DIR] [--events NAME=FILE]... [--agent AGENT]\n"
    "                  [Google Benchmark flags, see --help_benchmark]\n"
    "\n"
    "  --corpus DIR        twitter.json, citm_catalog.json and canada.json; default\n"
    "                      $TAVIK_BENCH_CORPUS, else " TAVIK_BENCH_DEFAULT_CORPUS
    "\n"
    "  --events NAME=FILE  an agent event stream, read line by line (repeatable)\n"
    "  --agent AGENT       bench/agent.c, built: also time the drain of each stream\n";

std::string default_corpus() {
    const char* from_environment = std::getenv("TAVIK_BENCH_CORPUS");
    if (from_environment != nullptr && *from_environment != '\0') return from_environment;
    return TAVIK_BENCH_DEFAULT_CORPUS;
}

// The names of the corpus files that are not there, to say so before any work.
std::string missing_corpus_files(const std::string& corpus) {
    std::string missing;
    for (const char* name : kCorpusNames) {
        const std::string path = corpus + "/" + name + ".json";
        if (std::ifstream(path, std::ios::binary)) continue;
        if (!missing.empty()) missing += ", ";
        missing += std::string(name) + ".json";
    }
    return missing;
}

using tavik::ByteBuffer;
using tavik::json::JsonValue;

struct Input {
    std::string name;
    std::string path;
    // simdjson reads up to SIMDJSON_PADDING bytes past the end of what it
    // parses; every line below is a view into this one padded text.
    simdjson::padded_string text;
    std::vector<std::string_view> lines;  // empty for a one-document input
    bool by_line = false;
    std::size_t compact_size = 0;  // what tavik's writer makes of the parsed documents
};

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "json_bench: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    return std::move(contents).str();
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

std::string_view view(const Input& input) { return {input.text.data(), input.text.size()}; }

// The documents of an input as tavik reads them: one, or one per JSON line.
std::vector<JsonValue> tavik_documents(const Input& input) {
    std::vector<JsonValue> documents;
    tavik::json::Reader reader;
    if (!input.by_line) {
        auto parsed = tavik::json::parse_json(view(input));
        if (parsed) documents.push_back(std::move(parsed).value());
        return documents;
    }
    for (std::string_view line : input.lines) {
        auto parsed = reader.parse(line);
        if (parsed) documents.push_back(std::move(parsed).value());
    }
    return documents;
}

std::vector<rapidjson::Document> rapidjson_documents(const Input& input) {
    std::vector<rapidjson::Document> documents;
    auto add = [&](std::string_view text) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        if (!document.HasParseError()) documents.push_back(std::move(document));
    };
    if (!input.by_line) {
        add(view(input));
    } else {
        for (std::string_view line : input.lines) add(line);
    }
    return documents;
}

std::size_t simdjson_document_count(const Input& input) {
    simdjson::dom::parser parser;
    if (!input.by_line) return parser.parse(input.text).error() ? 0 : 1;
    std::size_t count = 0;
    for (std::string_view line : input.lines) {
        if (!parser.parse(line.data(), line.size(), false).error()) ++count;
    }
    return count;
}

void write_tavik(const std::vector<JsonValue>& documents, bool as_sequence, ByteBuffer& buffer) {
    if (as_sequence) {
        tavik::models::write_sequence(std::span<const JsonValue>(documents), buffer);
    } else {
        tavik::json::write_json(documents.front(), buffer);
    }
}

std::size_t count_values(const tavik::json::Node& node) {
    std::size_t count = 1;
    if (node.kind() == tavik::json::Kind::Array) {
        for (const tavik::json::Node& element : node.elements()) count += count_values(element);
    } else if (node.is_object()) {
        for (const tavik::json::Member& member : node.members())
            count += count_values(member.value);
    }
    return count;
}

std::size_t count_values(simdjson::dom::element element) {
    std::size_t count = 1;
    simdjson::dom::array array;
    simdjson::dom::object object;
    if (element.get_array().get(array) == simdjson::SUCCESS) {
        for (simdjson::dom::element item : array) count += count_values(item);
    } else if (element.get_object().get(object) == simdjson::SUCCESS) {
        for (simdjson::dom::key_value_pair member : object) count += count_values(member.value);
    }
    return count;
}

// Checks that make a figure meaningless when they fail: all three parsers
// accept the same documents, and tavik's text is JSON holding as many values.
// (The text need not read back bit for bit: the reader's decimal-to-double
// conversion is not correctly rounded, by design.)
std::string check(Input& input) {
    const std::vector<JsonValue> ours = tavik_documents(input);
    const std::size_t expected = input.by_line ? ours.size() : 1;
    if (ours.size() != expected || ours.empty()) return "tavik does not parse it";
    if (rapidjson_documents(input).size() != expected) return "RapidJSON parses other lines";
    if (simdjson_document_count(input) != expected) return "simdjson parses other lines";
    ByteBuffer buffer;
    simdjson::dom::parser parser;
    for (const JsonValue& document : ours) {
        buffer.clear();
        tavik::json::write_json(document, buffer);
        auto again = parser.parse(buffer.data(), buffer.size(), true);
        if (again.error()) return "tavik's text is not JSON";
        if (count_values(again.value_unsafe()) != count_values(document.root())) {
            return "tavik's text holds other values";
        }
    }
    buffer.clear();
    write_tavik(ours, input.by_line, buffer);
    input.compact_size = buffer.size();
    return {};
}

void parse_tavik(benchmark::State& state, const Input* input) {
    tavik::json::Reader reader;
    for (auto _ : state) {
        if (!input->by_line) {
            auto parsed = tavik::json::parse_json(view(*input));
            benchmark::DoNotOptimize(parsed);
        } else {
            // One document reused for every line, as run() reads the output.
            JsonValue document;
            for (std::string_view line : input->lines) {
                auto parsed = reader.parse_into(line, document);
                benchmark::DoNotOptimize(parsed);
                benchmark::DoNotOptimize(document.root());
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->text.size()));
}

void parse_rapidjson(benchmark::State& state, const Input* input) {
    for (auto _ : state) {
        if (!input->by_line) {
            rapidjson::Document document;
            document.Parse(input->text.data(), input->text.size());
            benchmark::DoNotOptimize(document);
        } else {
            for (std::string_view line : input->lines) {
                rapidjson::Document document;
                document.Parse(line.data(), line.size());
                benchmark::DoNotOptimize(document);
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->text.size()));
}

// One parser for all iterations: that is how simdjson is meant to be used.
void parse_simdjson(benchmark::State& state, const Input* input) {
    simdjson::dom::parser parser;
    for (auto _ : state) {
        if (!input->by_line) {
            auto document = parser.parse(input->text);
            benchmark::DoNotOptimize(document);
        } else {
            for (std::string_view line : input->lines) {
                auto document = parser.parse(line.data(), line.size(), false);
                benchmark::DoNotOptimize(document);
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->text.size()));
}

// A fresh buffer per iteration, grown from the size json_to_py starts with.
void write_with_tavik(benchmark::State& state, const Input* input) {
    const std::vector<JsonValue> documents = tavik_documents(*input);
    for (auto _ : state) {
        ByteBuffer buffer(128);
        write_tavik(documents, input->by_line, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->compact_size));
}

void write_with_rapidjson(benchmark::State& state, const Input* input) {
    const std::vector<rapidjson::Document> documents = rapidjson_documents(*input);
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        if (input->by_line) writer.StartArray();
        for (const rapidjson::Document& document : documents) document.Accept(writer);
        if (input->by_line) writer.EndArray();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->compact_size));
}

// The writer as run() uses it: each line's document is written into the
// events text right after it was read, while it is still in cache, and the
// text goes to memory that is already mapped (run() writes it over the
// collected output). Lines are read 32 at a time untimed, then those 32
// documents are written timed (so the clock is read twice per 32 lines).
void write_as_run(benchmark::State& state, const Input* input) {
    constexpr std::size_t kBatch = 32;
    tavik::json::Reader reader;
    std::vector<JsonValue> batch(kBatch);
    ByteBuffer events(0);
    events.reserve_more(input->text.size() + 2);
    std::memset(events.data(), 0, input->text.size() + 2);
    for (auto _ : state) {
        events.clear();
        tavik::models::SequenceWriter sequence(events);
        double seconds = 0;
        for (std::size_t first = 0; first < input->lines.size(); first += kBatch) {
            std::size_t read = 0;
            for (std::size_t i = first; i < input->lines.size() && i < first + kBatch; ++i) {
                if (reader.parse_into(input->lines[i], batch[read])) ++read;
            }
            const auto started = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < read; ++i) sequence.add(batch[i].root());
            seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
        sequence.finish();
        benchmark::DoNotOptimize(events.data());
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->compact_size));
}

// The C++ half of run(): strict UTF-8 check, lines, parse, turn.result, and
// the event list written as one array for json.loads as the lines are read.
void run_pipeline(benchmark::State& state, const Input* input) {
    for (auto _ : state) {
        // As run() gets it: the collected output, whose memory the events
        // text then takes over. The copy is not timed.
        state.PauseTiming();
        tavik::ByteBuffer bytes(0);
        bytes.append(view(*input));
        state.ResumeTiming();
        auto output = tavik::runner::read_agent_output(std::move(bytes), true);
        if (!output) {
            state.SkipWithError("read_agent_output failed");
            return;
        }
        benchmark::DoNotOptimize(output->events_text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->text.size()));
}

void utf8_check(benchmark::State& state, const Input* input) {
    for (auto _ : state) {
        auto problem = tavik::find_invalid_utf8(view(*input));
        benchmark::DoNotOptimize(problem);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->text.size()));
}

// The agent writes the file to its standard output; run_command collects it.
void drain(benchmark::State& state, const Input* input, const std::string* agent) {
    ::setenv("TAVIK_BIN", agent->c_str(), 1);
    ::setenv("BENCH_AGENT_OUTPUT_FILE", input->path.c_str(), 1);
    const std::vector<std::string> arguments{"--json-events", "--json-result", "prompt"};
    for (auto _ : state) {
        auto output = tavik::runner::run_command(arguments);
        if (!output || output->stdout.size() != input->text.size()) {
            state.SkipWithError("run_command did not collect the file");
            return;
        }
        benchmark::DoNotOptimize(output->stdout.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->text.size()));
}

}  // namespace

int main(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        const std::string_view option = argv[index];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--help_benchmark") argv[index] = const_cast<char*>("--help");
    }
    benchmark::Initialize(&argc, argv);
    std::string corpus = default_corpus();
    std::vector<std::pair<std::string, std::string>> events;
    std::string agent;
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string_view option = argv[index];
        if (option == "--corpus") {
            corpus = argv[index + 1];
        } else if (option == "--agent") {
            agent = argv[index + 1];
        } else if (option == "--events") {
            const std::string value = argv[index + 1];
            const std::size_t equals = value.find('=');
            if (equals == std::string::npos) {
                std::fprintf(stderr, "json_bench: --events takes NAME=FILE\n");
                return 2;
            }
            events.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else {
            std::fprintf(stderr, "json_bench: unknown option %s\n", argv[index]);
            return 2;
        }
    }

    if (const std::string missing = missing_corpus_files(corpus); !missing.empty()) {
        std::fprintf(stderr,
                     "json_bench: the corpus directory %s lacks %s: name the directory with "
                     "--corpus or TAVIK_BENCH_CORPUS\n",
                     corpus.c_str(), missing.c_str());
        return 2;
    }
    benchmark::AddCustomContext("simdjson_implementation",
                                simdjson::get_active_implementation()->name());

    // Registered benchmarks and lines point into this list: it never grows later.
    std::vector<Input> inputs;
    inputs.reserve(3 + events.size());
    auto load = [&](const std::string& name, const std::string& path, bool by_line) {
        Input& input = inputs.emplace_back();
        input.name = name;
        input.path = path;
        input.text = simdjson::padded_string(read_file(path));
        input.by_line = by_line;
        if (by_line) input.lines = split_lines(view(input));
    };
    for (const char* name : kCorpusNames) {
        load(name, corpus + "/" + name + ".json", false);
    }
    for (const auto& [name, path] : events) load(name, path, true);

    for (Input& input : inputs) {
        if (std::string problem = check(input); !problem.empty()) {
            std::fprintf(stderr, "json_bench: %s: %s\n", input.name.c_str(), problem.c_str());
            return 1;
        }
        const Input* in = &input;
        benchmark::RegisterBenchmark(("parse/tavik/" + input.name).c_str(), parse_tavik, in);
        benchmark::RegisterBenchmark(("parse/rapidjson/" + input.name).c_str(), parse_rapidjson,
                                     in);
        benchmark::RegisterBenchmark(("parse/simdjson/" + input.name).c_str(), parse_simdjson, in);
        benchmark::RegisterBenchmark(("write/tavik/" + input.name).c_str(), write_with_tavik, in);
        benchmark::RegisterBenchmark(("write/rapidjson/" + input.name).c_str(),
                                     write_with_rapidjson, in);
        if (input.by_line) {
            benchmark::RegisterBenchmark(("run/tavik/" + input.name).c_str(), run_pipeline, in);
            benchmark::RegisterBenchmark(("utf8/tavik/" + input.name).c_str(), utf8_check, in);
            benchmark::RegisterBenchmark(("write-as-run/tavik/" + input.name).c_str(), write_as_run,
                                         in)
                ->UseManualTime();
            if (!agent.empty()) {
                // Wall time: the drain mostly waits for the agent's writes.
                benchmark::RegisterBenchmark(("drain/tavik/" + input.name).c_str(), drain, in,
                                             &agent)
                    ->UseRealTime();
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
