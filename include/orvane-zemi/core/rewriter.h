// NetworkRewriter: how a rewrite callback steers the running rewrite.
// Every network owns one; the rewrite clears both flags when it starts.
#pragma once

namespace orvane {
namespace zemi {

class NetworkRewriter {
 public:
  // The loop goes on matching after the position of the last match instead
  // of from the first operation.
  bool continue_flag = false;
  // The loop ends once the running callback returns.
  bool break_flag = false;

  void Continue() noexcept { continue_flag = true; }
  void Break() noexcept { break_flag = true; }
  void clear() noexcept { continue_flag = break_flag = false; }
};

}  // namespace zemi
}  // namespace orvane
