#pragma once

// A window that records what the run shows, for the run's tests.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "replication/run_window.h"

namespace replication {

struct FakeWindow : RunWindow {
  // What the operator does.
  bool answerYes = true;
  bool ticked = true;
  int closeAfterPumps = -1;            // closes the window after that many event pumps, once products began
  // Not owned: the endpoints must outlive the run.
  std::vector<db::Endpoints*> others;  // further ticked branches

  // What the run showed.
  int questions = 0;
  std::string questionText, questionCaption;
  std::vector<std::string> warnings;
  std::vector<std::string> reasons;
  std::vector<std::string> statuses;
  std::vector<BranchSummary> summaries;
  int gaugeMin = 0, gaugeMax = 100, gaugeProgress = 0;
  bool enabled = true;
  int pumps = 0;
  int begins = 0, refusals = 0;                    // runBegins, runRefused
  std::vector<std::optional<double>> comparisons;  // each comparison's last time
  std::vector<std::string> failuresBefore;         // failedBeforeBranches
  std::size_t warningsBeforeFailure = 0;           // warnings shown when the last was told

  bool ask(const std::string& text, const std::string& caption) override {
    ++questions;
    questionText = text;
    questionCaption = caption;
    return answerYes;
  }
  void warn(const std::string& text, const std::string& caption) override { warnings.push_back(caption + ": " + text); }
  void connectionFailed(const std::string& reason) override { reasons.push_back(reason); }
  void setStatus(const std::string& text) override { statuses.push_back(text); }
  void setGaugeMax(int v) override {
    gaugeMax = v;
    if (gaugeProgress > v) gaugeProgress = v;
  }
  void setGaugeMin(int v) override {
    gaugeMin = v;
    if (gaugeProgress < v) gaugeProgress = v;
  }
  void setGaugeProgress(int v) override { gaugeProgress = v < gaugeMin ? gaugeMin : v > gaugeMax ? gaugeMax : v; }
  void runBegins() override { ++begins; }
  void runRefused() override { ++refusals; }
  void failedBeforeBranches(std::chrono::system_clock::time_point, const std::string& why) override {
    failuresBefore.push_back(why);
    warningsBeforeFailure = warnings.size();
  }
  void comparing(std::optional<double> lastSeconds, int) override { comparisons.push_back(lastSeconds); }
  void setControlsEnabled(bool e) override { enabled = e; }
  bool branchTicked() override { return ticked; }
  std::vector<db::Endpoints*> otherBranches() override { return others; }
  void summary(const std::vector<BranchSummary>& branches) override { summaries = branches; }
  void processEvents() override { ++pumps; }
  bool closing() override { return closeAfterPumps >= 0 && pumps >= closeAfterPumps && statuses.size() > 1; }

  std::string status() const { return statuses.empty() ? std::string() : statuses.back(); }
};

}  // namespace replication
