#include "orvane-zemi/core/compile_target.h"

#include <fmt/format.h>

#include "node_checks.h"

namespace orvane {
namespace zemi {

// The destructors are the key functions: vtables and type information of the
// target nodes live in this library only, so class tests work across modules.
CompileTargetNode::~CompileTargetNode() = default;
HostTargetNode::~HostTargetNode() = default;
FPGATargetNode::~FPGATargetNode() = default;
CustomTargetNode::~CustomTargetNode() = default;
PavoTargetNode::~PavoTargetNode() = default;
FerroTargetNode::~FerroTargetNode() = default;
PallasTargetNode::~PallasTargetNode() = default;

std::string CompileTargetNode::toText() const {
  std::string_view name = typeKey();
  const std::size_t colon = name.rfind("::");
  if (colon != std::string_view::npos) name.remove_prefix(colon + 2);
  constexpr std::string_view kSuffix = "Node";
  if (name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

namespace {

template <typename XNode>
std::string chipText(const XNode& self) {
  return fmt::format("{}({})", self.CompileTargetNode::toText(), EnumName(self.core));
}

}  // namespace

std::string FerroTargetNode::toText() const { return chipText(*this); }

std::string PallasTargetNode::toText() const { return chipText(*this); }

namespace {

// A chip value outside the family (an enumeration object made from any
// integer) would give a node that no text or file can name.
template <typename E>
void checkedChip(std::string_view family, E core) {
  const bool is_member = !EnumName(core).empty();
  ORVANE_CHECK(is_member, "{} has no chip {}", family, static_cast<int32_t>(core));
}

}  // namespace

void detail::checkNode(const FerroTargetNode& node) { checkedChip("FerroTarget", node.core); }

void detail::checkNode(const PallasTargetNode& node) { checkedChip("PallasTarget", node.core); }

FerroTarget::FerroTarget(FerroTargetNode::Core core) : FerroTarget(MakeHandle<FerroTarget>(core)) {
  detail::checkNode(*get());
}

PallasTarget::PallasTarget(PallasTargetNode::Core core)
    : PallasTarget(MakeHandle<PallasTarget>(core)) {
  detail::checkNode(*get());
}

HostTarget MakeHostTarget() { return MakeHandle<HostTarget>(); }

PavoTarget MakeDefaultAiTarget() { return MakeHandle<PavoTarget>(); }

}  // namespace zemi
}  // namespace orvane
