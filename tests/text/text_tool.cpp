// Test-only driver of the analyzer and the BM25 index, so that Python tests
// can compare them with independent implementations.
//
// Reads commands from stdin, one per line, fields separated by tabs:
//   config <language> <split 0|1> <stopwords>   start over with a new index;
//                                               stopwords "*" means absent,
//                                               else words separated by ","
//                                               (an empty field is an empty
//                                               list)
//   terms <text>          prints the analysed terms, tab-separated
//   keys <text>           prints analyze()'s term keys, hexadecimal,
//                         tab-separated
//   add <slot> <text>     add_document
//   remove <slot>         remove_document
//   search <k> <text>     prints "slot score" pairs, tab-separated, scores
//                         as hexadecimal floats so no bit is lost
// Every command prints exactly one line.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "text/bm25_index.h"

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = line.find(sep, start);
    out.push_back(line.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

int main() {
  std::optional<lumora::Bm25Index> index;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto f = split(line, '\t');
    const std::string& cmd = f[0];
    if (cmd == "config" && f.size() == 4) {
      lumora::AnalyzerConfig config;
      config.language = f[1];
      config.split_on_punctuation = f[2] == "1";
      if (f[3] != "*") config.stopwords = f[3].empty() ? std::vector<std::string>{} : split(f[3], ',');
      auto made = lumora::Bm25Index::create("unused/bm25.idx", config);
      if (!made) {
        std::cout << "error\t" << made.error().message << "\n";
        continue;
      }
      index.emplace(std::move(*made));
      std::cout << "ok\n";
    } else if (!index) {
      std::cerr << "text_tool: config first\n";
      return 2;
    } else if (cmd == "terms" && f.size() == 2) {
      auto terms = index->analyzer().analyze_terms(f[1]);
      for (size_t i = 0; i < terms.size(); ++i) std::cout << (i ? "\t" : "") << terms[i];
      std::cout << "\n";
    } else if (cmd == "keys" && f.size() == 2) {
      std::string out;
      char buf[32];
      for (uint64_t key : index->analyzer().analyze(f[1])) {
        std::snprintf(buf, sizeof buf, "%s%016llx", out.empty() ? "" : "\t", static_cast<unsigned long long>(key));
        out += buf;
      }
      std::cout << out << "\n";
    } else if (cmd == "add" && f.size() == 3) {
      index->add_document(static_cast<uint32_t>(std::stoul(f[1])), f[2]);
      std::cout << "ok\n";
    } else if (cmd == "remove" && f.size() == 2) {
      index->remove_document(static_cast<uint32_t>(std::stoul(f[1])));
      std::cout << "ok\n";
    } else if (cmd == "search" && f.size() == 3) {
      auto hits = index->search_text(f[2], std::stoul(f[1]));
      std::string out;
      char buf[64];
      for (const auto& h : hits) {
        std::snprintf(buf, sizeof buf, "%s%u %a", out.empty() ? "" : "\t", h.slot, static_cast<double>(h.score));
        out += buf;
      }
      std::cout << out << "\n";
    } else {
      std::cerr << "text_tool: bad command: " << line << "\n";
      return 2;
    }
  }
  return 0;
}
