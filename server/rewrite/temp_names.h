#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quillet::rewrite {

// quillet_in_1, quillet_in_2, ... (or another prefix's), passing over names the input already
// uses. Each reserved name is passed over once per script, however many lists ask for a name.
class TempNames {
 public:
  explicit TempNames(const std::unordered_set<std::string>& reserved, std::string_view prefix = "quillet_in_")
      : reserved_(reserved), prefix_(prefix) {}
  // The next free name; it stays free until take().
  std::string peek();
  void take();

  // Where the numbering stands, to come back to when a statement is read again.
  struct Mark {
    uint64_t taken;
    uint64_t free;
  };
  Mark mark() const { return {taken_, free_}; }
  void rewind(Mark mark) {
    taken_ = mark.taken;
    free_ = mark.free;
  }

  // Names looked up among the reserved ones so far.
  uint64_t probes() const { return probes_; }

 private:
  std::string name_of(uint64_t n) const;

  const std::unordered_set<std::string>& reserved_;
  std::string_view prefix_;
  uint64_t taken_ = 0;  // the number of the last name taken
  // The lowest number above taken_ that is not reserved, once looked up: every number between
  // them is reserved, so the next look-up starts here.
  uint64_t free_ = 0;
  uint64_t probes_ = 0;
};

// Whether the text holds "quillet_" in any case: only then may the input use a name the rules
// generate, and its names must be read before the first is chosen.
bool may_hold_generated_names(std::string_view sql);

}  // namespace quillet::rewrite
