// read_crops: reads display crops with the local seven-segment reader, one line per
// image: "path<TAB>value<TAB>reason", the value the number read confidently or "?"
// when the reader is not sure (the reason empty when it is). Each image is read as a
// base-frame crop: lit digits light on dark, any size. With --labels it prints a
// table of right / wrong / not sure per label and per folder instead; with --claims as
// well, a table of how the check of a claimed number (the recognizer's, against the
// crop) treats the true number and wrong ones.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/worker_threads.h"
#include "photo_crops.h"
#include "reading/claim_check.h"
#include "reading/digit_layout.h"
#include "reading/seven_segment.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: read_crops [--labels CSV [--claims]] [--photo] [--list FILE] [FILE...]\n"
    "  --list FILE    reads image paths from FILE, one a line (- for standard input)\n"
    "  --labels CSV   \"path,label\" lines (paths relative to the CSV's folder; label a\n"
    "                 number, or anything else for a crop with nothing to read): prints\n"
    "                 right / wrong / not sure per label and per folder; without FILEs,\n"
    "                 reads every image the CSV names\n"
    "  --claims       with --labels: checks claims against each crop as the recognizer\n"
    "                 checks a vision answer: the label (true) and wrong numbers (one\n"
    "                 digit changed, one more, one less, two digits swapped); prints\n"
    "                 how often each is refuted, left unchecked or let stand, for the\n"
    "                 crops the reader is not sure of and for all\n"
    "  --photo        each image is a photograph of dark digits on a light ground: it is\n"
    "                 prepared into a crop first, the same way for every image\n";

struct Args {
  std::vector<std::string> files;
  std::optional<std::string> labels;
  bool photo = false;
  bool claims = false;
};

bool readLines(std::istream& in, std::vector<std::string>& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return !in.bad();
}

bool parseArgs(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--photo") {
      a.photo = true;
    } else if (arg == "--claims") {
      a.claims = true;
    } else if ((arg == "--list" || arg == "--labels") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--labels") {
        a.labels = value;
        continue;
      }
      if (value == "-") {
        if (!readLines(std::cin, a.files)) return false;
        continue;
      }
      std::ifstream in(value);
      if (!in || !readLines(in, a.files)) {
        std::fprintf(stderr, "read_crops: cannot read %s\n", value.c_str());
        return false;
      }
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      a.files.push_back(arg);
    }
  }
  return true;
}

// One key per file, whichever way its path was written.
std::string keyOf(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::path(path), ec);
  return ec ? path : p.string();
}

struct Labels {
  std::map<std::string, std::string> byKey;  // label of each image
  std::vector<std::string> paths;            // in the CSV's order
};

bool loadLabels(const std::string& csv, Labels& out) {
  std::ifstream in(csv);
  std::vector<std::string> lines;
  if (!in || !readLines(in, lines)) {
    std::fprintf(stderr, "read_crops: cannot read %s\n", csv.c_str());
    return false;
  }
  const fs::path dir = fs::path(csv).parent_path();
  for (const std::string& line : lines) {
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    const std::string path = line.substr(0, comma), label = line.substr(comma + 1);
    if (path == "path" && label == "label") continue;  // the header
    const std::string full = (fs::path(path).is_absolute() ? fs::path(path) : dir / path).string();
    out.byKey[keyOf(full)] = label;
    out.paths.push_back(full);
  }
  return true;
}

struct Read {
  bool confident = false;
  int64_t value = -1;
  std::string reason;
  cv::Mat crop;                 // as read; empty when the image could not be read
  SevenSegmentReading reading;  // what the reader made of it
};

Read readOne(SevenSegmentReader& reader, const std::string& path, bool photo) {
  cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (image.empty()) return {false, -1, "cannot read the image", {}, {}};
  if (photo) image = PreparePhotoCrop(image);
  SevenSegmentReading r = reader.Read(image);
  return {r.confident, r.value, r.reason, image, std::move(r)};
}

struct Tally {
  int images = 0, right = 0, wrong = 0, unsure = 0;
};

bool isNumber(const std::string& s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A crop labelled with anything but a number shows nothing to read: any confident
// number read from it is wrong.
void tally(Tally& t, const std::string& label, const Read& r) {
  ++t.images;
  if (!r.confident) {
    ++t.unsure;
  } else if (isNumber(label) && std::stoll(label) == r.value) {
    ++t.right;
  } else {
    ++t.wrong;
  }
}

void printTable(const char* heading, const std::map<std::string, Tally>& rows, const Tally& all) {
  std::printf("%-28s %7s %7s %7s %9s %7s\n", heading, "images", "right", "wrong", "not sure",
              "read %");
  const auto line = [](const std::string& name, const Tally& t) {
    std::printf("%-28s %7d %7d %7d %9d %7.1f\n", name.c_str(), t.images, t.right, t.wrong, t.unsure,
                t.images ? 100.0 * t.right / t.images : 0.0);
  };
  for (const auto& [name, t] : rows) line(name, t);
  line("all", all);
}

// Numbers a misreading model might answer instead of `shown`: each digit changed to
// every other digit (no leading zero), one more, one less, and two neighbouring digits
// swapped.
std::vector<int64_t> wrongClaims(int64_t shown) {
  const std::string text = std::to_string(shown);
  std::vector<int64_t> out;
  const auto add = [&](const std::string& t) {
    if (t.empty() || (t.size() > 1 && t[0] == '0')) return;
    const int64_t v = std::stoll(t);
    if (v != shown && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    for (char d = '0'; d <= '9'; ++d) {
      std::string t = text;
      t[i] = d;
      add(t);
    }
  }
  add(std::to_string(shown + 1));
  if (shown > 0) add(std::to_string(shown - 1));
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    std::string t = text;
    std::swap(t[i], t[i + 1]);
    add(t);
  }
  return out;
}

struct ClaimTally {
  int crops = 0;
  int trueRefuted = 0, trueUnchecked = 0, trueStood = 0;
  int wrong = 0, wrongRefuted = 0, wrongUnchecked = 0, wrongStood = 0;
};

// The recognizer asks about a crop only when it holds lit strokes; a crop labelled
// with anything but a number has no true claim, and any number is wrong for it.
void countClaims(ClaimTally& t, const Read& r, const std::string& label) {
  ++t.crops;
  const DigitLayouts layouts = r.confident ? DigitLayouts{} : FindDigitLayouts(r.crop);
  const auto check = [&](int64_t claim) {
    return CheckClaimAgainstReading(r.crop, r.reading, layouts, claim).verdict;
  };
  std::vector<int64_t> wrong;
  if (isNumber(label)) {
    const int64_t shown = std::stoll(label);
    const ClaimVerdict v = check(shown);
    t.trueRefuted += v == ClaimVerdict::Refuted;
    t.trueUnchecked += v == ClaimVerdict::Unchecked;
    t.trueStood += v == ClaimVerdict::Consistent;
    wrong = wrongClaims(shown);
  } else {
    for (int64_t d = 0; d <= 9; ++d) wrong.push_back(d);
  }
  for (int64_t claim : wrong) {
    const ClaimVerdict v = check(claim);
    ++t.wrong;
    t.wrongRefuted += v == ClaimVerdict::Refuted;
    t.wrongUnchecked += v == ClaimVerdict::Unchecked;
    t.wrongStood += v == ClaimVerdict::Consistent;
  }
}

void printClaimTable(const char* heading, const std::map<std::string, ClaimTally>& rows,
                     const ClaimTally& all) {
  std::printf("%-28s %6s | %-26s | %-35s\n", heading, "", "true claim", "wrong claims");
  std::printf("%-28s %6s | %8s %9s %7s | %7s %9s %9s %7s\n", "", "crops", "refuted", "unchecked",
              "stood", "claims", "refuted %", "unchecked", "stood");
  const auto line = [](const std::string& name, const ClaimTally& t) {
    std::printf("%-28s %6d | %8d %9d %7d | %7d %9.1f %9d %7d\n", name.c_str(), t.crops,
                t.trueRefuted, t.trueUnchecked, t.trueStood, t.wrong,
                t.wrong ? 100.0 * t.wrongRefuted / t.wrong : 0.0, t.wrongUnchecked, t.wrongStood);
  };
  for (const auto& [name, t] : rows) line(name, t);
  line("all", all);
}

}  // namespace

int main(int argc, char** argv) {
  SetOpenCvWorkerThreads();
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Labels labels;
  if (args.labels) {
    if (!loadLabels(*args.labels, labels)) return 1;
    if (args.files.empty()) args.files = labels.paths;
  }
  if (args.files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  SevenSegmentReader reader;
  std::map<std::string, Tally> byLabel, byFolder;
  Tally all;
  std::map<std::string, ClaimTally> claimsByFolder, unsureByFolder;
  ClaimTally claimsAll, unsureAll;
  int unlabelled = 0;
  for (const std::string& path : args.files) {
    const Read r = readOne(reader, path, args.photo);
    if (!args.labels) {
      const std::string value = r.confident ? std::to_string(r.value) : "?";
      std::printf("%s\t%s\t%s\n", path.c_str(), value.c_str(), r.reason.c_str());
      continue;
    }
    const auto label = labels.byKey.find(keyOf(path));
    if (label == labels.byKey.end()) {
      ++unlabelled;
      continue;
    }
    const std::string folder = fs::path(path).parent_path().filename().string();
    tally(byLabel[label->second], label->second, r);
    tally(byFolder[folder], label->second, r);
    tally(all, label->second, r);
    if (args.claims && !r.crop.empty() && reader.HasLitStrokes(r.crop)) {
      for (ClaimTally* t : {&claimsByFolder[folder], &claimsAll}) countClaims(*t, r, label->second);
      if (!r.confident) {
        for (ClaimTally* t : {&unsureByFolder[folder], &unsureAll}) {
          countClaims(*t, r, label->second);
        }
      }
    }
  }
  if (args.labels && args.claims) {
    printClaimTable("crops the reader is not sure of", unsureByFolder, unsureAll);
    std::printf("\n");
    printClaimTable("all crops with lit strokes", claimsByFolder, claimsAll);
    return 0;
  }
  if (args.labels) {
    printTable("label", byLabel, all);
    std::printf("\n");
    printTable("folder", byFolder, all);
    if (unlabelled > 0) std::printf("\n%d images without a label were not counted\n", unlabelled);
  }
  return 0;
}
