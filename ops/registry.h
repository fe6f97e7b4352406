#pragma once

// The metrics the HTTP endpoint exposes, as families of samples read at
// scrape time. Modules keep their own counters (common/counter.h); a family
// only holds a collector that reads them, so nothing is copied or locked on
// the packet path and the endpoint never sees a module's types.
//
// Thread-safety: all members may be called from any thread. Collectors run
// under the registry's lock, one scrape at a time; they must only read
// (relaxed loads) and never call back into the registry.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/counter.h"

namespace ferrowick::ops {

enum class MetricType { Counter, Gauge };

struct Label {
  std::string_view name;
  std::string_view value;
};

// Receives the samples of one family from its collector.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Sample(std::span<const Label> labels, double value) = 0;
  void Sample(double value) { Sample(std::span<const Label>{}, value); }
  void Sample(std::initializer_list<Label> labels, double value) {
    Sample(std::span<const Label>(labels.begin(), labels.size()), value);
  }
};

struct Family {
  std::string name;  // counters end in "_total"
  std::string help;
  MetricType type = MetricType::Counter;
  std::function<void(SampleSink&)> collect;
};

// One sample as a reader outside the text format sees it.
struct SampleValue {
  std::string family;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

class Registry {
 public:
  // Keeps a group of families registered for its lifetime. Destroying it
  // waits for a scrape in progress, so the counters its collectors read may
  // be freed right after. Move-only; an empty one registers nothing.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();

   private:
    friend class Registry;
    Registration(Registry* r, uint64_t id) : registry_(r), id_(id) {}
    Registry* registry_ = nullptr;
    uint64_t id_ = 0;
  };

  // Registers `families`; names must be valid and unique within the call
  // (invariants: asserted). A name already registered by another call adds
  // its samples to that family (same type; the first help text is shown),
  // for figures that two modules count between them. The registry must
  // outlive the registration.
  [[nodiscard]] Registration Add(std::vector<Family> families);

  // Every family in the text exposition format 0.0.4, in the order of first
  // registration.
  std::string Render() const;

  // Every sample, for readers inside the process (summaries, status).
  std::vector<SampleValue> Snapshot() const;

 private:
  void remove(uint64_t id);
  void collect(const std::function<void(const Family&, std::span<const Label>, double)>& fn) const;

  mutable std::mutex mu_;
  uint64_t nextId_ = 1;                         // guarded by mu_
  std::map<uint64_t, std::vector<Family>> groups_;  // guarded by mu_
};

// Families over the common counters; the counter must outlive the
// registration that holds the family.
Family CounterFamily(std::string name, std::string help, const Counter& c);
Family GaugeFamily(std::string name, std::string help, const Gauge& g);

// One sample per enumerator of E, labelled `label`=labelValue(e).
template <class E, class C>
Family VecFamily(std::string name, std::string help, MetricType type, std::string_view label,
                 const CounterVec<E, C>& v, std::string_view (*labelValue)(E)) {
  return Family{std::move(name), std::move(help), type, [&v, label, labelValue](SampleSink& s) {
                  for (size_t i = 0; i < CounterVec<E, C>::size(); i++) {
                    E e = static_cast<E>(i);
                    s.Sample({{label, labelValue(e)}}, static_cast<double>(v[e].Value()));
                  }
                }};
}

}  // namespace ferrowick::ops
