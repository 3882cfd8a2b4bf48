// Compile targets: the kind of processor an operation or a network is compiled for.
//
// Every new operator node carries a HostTarget of its own (MakeHostTarget); a
// network's ai_target defaults to a PavoTarget (MakeDefaultAiTarget). The two
// accelerator families with several chips carry the chip in `core`, fixed when
// the node is built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/reflection.h"

namespace orvane {
namespace zemi {

// Common base of the target nodes; never built on its own.
// reduceBase: the override hook under "orvane::zemi::CompileTargetNode", else
// true: the base part of a target has no fields.
class CompileTargetNode : public ReflectedLevelBase<CompileTargetNode> {
 public:
  ~CompileTargetNode() override;
  // The class name without namespace and "Node" ("HostTarget").
  std::string toText() const override;

 protected:
  CompileTargetNode() = default;
  CompileTargetNode(const CompileTargetNode&) = default;
};

// The four targets without fields: reduceAccept is Node's (hook under the
// class's own key, else true).
class HostTargetNode : public NodeBase<HostTargetNode, CompileTargetNode> {
 public:
  ~HostTargetNode() override;
};

class FPGATargetNode : public NodeBase<FPGATargetNode, CompileTargetNode> {
 public:
  ~FPGATargetNode() override;
};

class CustomTargetNode : public NodeBase<CustomTargetNode, CompileTargetNode> {
 public:
  ~CustomTargetNode() override;
};

class PavoTargetNode : public NodeBase<PavoTargetNode, CompileTargetNode> {
 public:
  ~PavoTargetNode() override;
};

class FerroTargetNode : public ReflectedNodeBase<FerroTargetNode, CompileTargetNode> {
 public:
  enum class Core : int32_t { FR760 = 0, FR770 = 1, FR750 = 2 };

  Core core = Core::FR760;

  FerroTargetNode() = default;
  explicit FerroTargetNode(Core chip) : core(chip) {}
  ~FerroTargetNode() override;

  // Visited by member name; a node of another class never reduces equal.
  static constexpr auto kAttrs = std::make_tuple(Attr("core", &FerroTargetNode::core));

  std::string toText() const override;  // "FerroTarget(FR770)"
};

class PallasTargetNode : public ReflectedNodeBase<PallasTargetNode, CompileTargetNode> {
 public:
  enum class Core : int32_t { PA540 = 0, PA520 = 1 };

  Core core = Core::PA540;

  PallasTargetNode() = default;
  explicit PallasTargetNode(Core chip) : core(chip) {}
  ~PallasTargetNode() override;

  static constexpr auto kAttrs = std::make_tuple(Attr("core", &PallasTargetNode::core));

  std::string toText() const override;  // "PallasTarget(PA520)"
};

template <>
struct EnumTable<FerroTargetNode::Core> {
  static constexpr EnumEntry kEntries[] = {{0, "FR760"}, {1, "FR770"}, {2, "FR750"}};
};

template <>
struct EnumTable<PallasTargetNode::Core> {
  static constexpr EnumEntry kEntries[] = {{0, "PA540"}, {1, "PA520"}};
};

class CompileTarget : public VirtualBase<CompileTarget, Handle, CompileTargetNode> {
 public:
  using VirtualBase::VirtualBase;
  CompileTarget() noexcept = default;
};

class HostTarget : public HandleBase<HostTarget, CompileTarget, HostTargetNode> {
 public:
  using HandleBase::HandleBase;
  HostTarget() noexcept = default;
};

class FPGATarget : public HandleBase<FPGATarget, CompileTarget, FPGATargetNode> {
 public:
  using HandleBase::HandleBase;
  FPGATarget() noexcept = default;
};

class CustomTarget : public HandleBase<CustomTarget, CompileTarget, CustomTargetNode> {
 public:
  using HandleBase::HandleBase;
  CustomTarget() noexcept = default;
};

class PavoTarget : public HandleBase<PavoTarget, CompileTarget, PavoTargetNode> {
 public:
  using HandleBase::HandleBase;
  PavoTarget() noexcept = default;
};

class FerroTarget : public HandleBase<FerroTarget, CompileTarget, FerroTargetNode> {
 public:
  using HandleBase::HandleBase;
  FerroTarget() noexcept = default;  // empty handle
  // A new node with that chip.
  explicit FerroTarget(FerroTargetNode::Core core);
};

class PallasTarget : public HandleBase<PallasTarget, CompileTarget, PallasTargetNode> {
 public:
  using HandleBase::HandleBase;
  PallasTarget() noexcept = default;  // empty handle
  explicit PallasTarget(PallasTargetNode::Core core);
};

// The target every new operator node starts with: a new node on each call, so
// no two operations share one.
HostTarget MakeHostTarget();
// The ai_target a network starts with: a new node on each call.
PavoTarget MakeDefaultAiTarget();

}  // namespace zemi
}  // namespace orvane
