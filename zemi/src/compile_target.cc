#include "orvane-zemi/core/compile_target.h"

#include <fmt/format.h>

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

bool CompileTargetNode::reduceBase(const Node* other, ReduceVisitor* visitor) const {
  bool result = true;
  if (ExecOverriveFunc(this, other, visitor, TypeKeyOf<CompileTargetNode>(), result)) {
    return result;
  }
  return true;
}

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

// The chip travels through the visitor as its member name; a visitor that
// writes back a name no chip has leaves the node unchanged and raises.
template <typename E>
void visitChip(AttrVisitor* visitor, E& core) {
  std::string text(EnumName(core));
  visitor->visit("core", &text, TypeName<E>());
  core = EnumFromName<E>(text);
}

// Hook under XNode's key, then `core`. Another class never reduces as equal,
// and its fields are never read.
template <typename XNode>
bool reduceChip(const XNode& self, const Node* other, ReduceVisitor* visitor) {
  bool result = true;
  if (ExecOverriveFunc(&self, other, visitor, TypeKeyOf<XNode>(), result)) return result;
  const auto* that = dynamic_cast<const XNode*>(other);
  if (that == nullptr) return false;
  const int32_t lhs = static_cast<int32_t>(self.core);
  const int32_t rhs = static_cast<int32_t>(that->core);
  if (visitor == nullptr) return lhs == rhs;
  return visitor->reduceEnum(&lhs, &rhs);
}

template <typename XNode>
std::string chipText(const XNode& self) {
  return fmt::format("{}({})", self.CompileTargetNode::toText(), EnumName(self.core));
}

}  // namespace

void FerroTargetNode::accept(AttrVisitor* visitor) { visitChip(visitor, core); }

bool FerroTargetNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return reduceChip(*this, other, visitor);
}

std::string FerroTargetNode::toText() const { return chipText(*this); }

void PallasTargetNode::accept(AttrVisitor* visitor) { visitChip(visitor, core); }

bool PallasTargetNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return reduceChip(*this, other, visitor);
}

std::string PallasTargetNode::toText() const { return chipText(*this); }

namespace {

// A chip value outside the family (an enumeration object made from any
// integer) would give a node that no text or file can name.
template <typename E>
E checkedChip(std::string_view family, E core) {
  const bool is_member = !EnumName(core).empty();
  ORVANE_CHECK(is_member, "{} has no chip {}", family, static_cast<int32_t>(core));
  return core;
}

}  // namespace

FerroTarget::FerroTarget(FerroTargetNode::Core core)
    : FerroTarget(MakeHandle<FerroTarget>(checkedChip("FerroTarget", core))) {}

PallasTarget::PallasTarget(PallasTargetNode::Core core)
    : PallasTarget(MakeHandle<PallasTarget>(checkedChip("PallasTarget", core))) {}

HostTarget MakeHostTarget() { return MakeHandle<HostTarget>(); }

PavoTarget MakeDefaultAiTarget() { return MakeHandle<PavoTarget>(); }

}  // namespace zemi
}  // namespace orvane
