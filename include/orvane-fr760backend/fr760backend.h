// The FR760 backend: plans where every value, weight and instruction of a
// network view lives in the board's memories, places the plan in ETM (and
// OCM), uploads weights and instructions, and records the plan (the records
// below). The board does not compute here: forwarding raises Error.
// docs/fr760-backend.md describes the planner.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane-qorm/core/accel.h"
#include "orvane-qorm/core/backend.h"
#include "orvane-zemi/base/id_table.h"
#include "orvane-zemi/ops/hard_op.h"

namespace orvane {
namespace qorm {
namespace fr760 {

using zemi::Handle;

enum class SegmentType : int32_t { WEIGHT = 0, INSTR = 1, FTMP = 2, INPUT = 3, OUTPUT = 4 };
constexpr int kSegmentTypes = 5;
const char* SegmentTypeName(SegmentType type);

enum class OcmOpt : int32_t { NONE = 0, OPTION1 = 1, OPTION2 = 2, OPTION3 = 3, BEST_SCORE = -1 };

// Segments start at multiples of this, values inside them at multiples of kValueAlign.
constexpr uint64_t kSegmentAlign = 4096;
constexpr uint64_t kValueAlign = 64;

class ValueInfoNode : public NodeBase<ValueInfoNode, Node> {
 public:
  ~ValueInfoNode() override;
  zemi::Value value;
  bool real = true;
  bool is_ocm = false;
  bool is_host = false;
  std::vector<zemi::Value> real_to;
  zemi::Value fake_from;
  uint64_t logic_addr = 0;
  uint64_t phy_addr = 0;
  uint64_t byte_size = 0;
  SegmentType segment = SegmentType::FTMP;
};

class ValueInfo : public HandleBase<ValueInfo, Handle, ValueInfoNode> {
 public:
  using HandleBase::HandleBase;
  ValueInfo() noexcept = default;
};

class HardOpInfoNode : public NodeBase<HardOpInfoNode, Node> {
 public:
  ~HardOpInfoNode() override;
  uint64_t weights_logic_addr = 0;
  uint64_t weights_size = 0;
  uint64_t instr_logic_addr = 0;
  uint64_t instr_size = 0;
  uint64_t weight_phy_addr = 0;
  uint64_t instr_phy_addr = 0;
  zemi::HardOp net_hardop;
  std::pair<int32_t, int32_t> sync_idx{-1, 0};
  std::vector<int64_t> merge_from;
};

class HardOpInfo : public HandleBase<HardOpInfo, Handle, HardOpInfoNode> {
 public:
  using HandleBase::HandleBase;
  HardOpInfo() noexcept = default;
};

class LogicSegmentNode : public NodeBase<LogicSegmentNode, Node> {
 public:
  ~LogicSegmentNode() override;
  zemi::IdMap<ValueInfo> info_map;
  zemi::IdMap<HardOpInfo> hardop_map;
  uint64_t logic_addr = 0;
  uint64_t byte_size = 0;
  SegmentType segment_type = SegmentType::WEIGHT;
};

class LogicSegment : public HandleBase<LogicSegment, Handle, LogicSegmentNode> {
 public:
  using HandleBase::HandleBase;
  LogicSegment() noexcept = default;
};

class MemChunkInfoNode : public NodeBase<MemChunkInfoNode, Node> {
 public:
  ~MemChunkInfoNode() override;
  MemChunk memChunk;
  bool user_used = false;
  // Value id -> the chunk that value uses in place of memChunk, where the
  // user's chunk also serves a value live at the same time.
  zemi::IdMap<MemChunk> staged_chunk;
};

class MemChunkInfo : public HandleBase<MemChunkInfo, Handle, MemChunkInfoNode> {
 public:
  using HandleBase::HandleBase;
  MemChunkInfo() noexcept = default;
};

class PhySegmentNode : public NodeBase<PhySegmentNode, Node> {
 public:
  ~PhySegmentNode() override;
  SegmentType segment_type = SegmentType::WEIGHT;
  uint64_t byte_size = 0;
  uint64_t phy_addr = 0;
  zemi::IdMap<ValueInfo> info_map;
  zemi::IdMap<HardOpInfo> hardop_map;
  zemi::IdMap<MemChunkInfo> multi_chunk;
  MemChunkInfo single_chunk;
};

class PhySegment : public HandleBase<PhySegment, Handle, PhySegmentNode> {
 public:
  using HandleBase::HandleBase;
  PhySegment() noexcept = default;
};

class ForwardInfoNode : public NodeBase<ForwardInfoNode, Node> {
 public:
  ~ForwardInfoNode() override;
  zemi::IdMap<ValueInfo> value_map;
  zemi::IdMap<HardOpInfo> hardop_map;
  std::unordered_map<int32_t, std::pair<int32_t, int32_t>, zemi::IdHash> idx_map;
  zemi::IdMap<MemChunkInfo> memchunk_map;
};

class ForwardInfo : public HandleBase<ForwardInfo, Handle, ForwardInfoNode> {
 public:
  using HandleBase::HandleBase;
  ForwardInfo() noexcept = default;
};

// The switches a plan was made with.
struct PlanConfig {
  bool merge_hardop = true;
  bool etm_optimize = true;
  OcmOpt ocmopt = OcmOpt::BEST_SCORE;
  bool operator==(const PlanConfig& o) const {
    return merge_hardop == o.merge_hardop && etm_optimize == o.etm_optimize && ocmopt == o.ocmopt;
  }
};

class FR760BackendNode : public NodeBase<FR760BackendNode, BackendNode> {
 public:
  FR760BackendNode();
  // A copy shares the plan's records and chunks but owns none of them: its
  // deinit frees nothing of the original's.
  FR760BackendNode(const FR760BackendNode& other);
  ~FR760BackendNode() override;

  bool isOpSupported(const zemi::Operation& op) const override;
  // Plans the bound view (once per view and device, and again after an edit
  // until apply; after apply an operation the plan no longer fits is refused).
  void initOp(const zemi::Operation& op) override;
  // Error: there is no board to compute on.
  void forwardOp(const zemi::Operation& op, const std::vector<Tensor>& inputs,
                 const std::vector<Tensor>& outputs) override;
  void deinit() override;
  void apply() override;
  ObjectRef forkNode() const override;

  // Makes the plan of the bound view with the current switches.
  void plan();
  bool precheck() const;
  void log() const;
  void userReuseSegment(MemChunk& chunk, SegmentType type);
  void userConnectNetwork(MemChunk& chunk, int64_t v_id);
  void disableMergeHardOp();
  void disableEtmOptimize();
  void ocmOptimize(OcmOpt option);
  // Score of the OCM values of the plan.
  uint64_t ocmScore() const { return ocm_score_; }
  uint64_t ocmBytes() const { return ocm_bytes_; }
  // Calls f with each chunk given by userReuseSegment and userConnectNetwork.
  template <typename F>
  void forEachUserChunk(F&& f) const {
    for (const auto& entry : user_segments_) f(entry.second);
    for (const auto& entry : user_connections_) f(entry.second);
  }

  ForwardInfo forward_info;
  std::unordered_map<SegmentType, LogicSegment> logic_segment_map;
  std::unordered_map<SegmentType, PhySegment> phy_segment_map;
  zemi::IdMap<ValueInfo> value_info;
  int32_t fr760backend_id;
  bool is_applied = false;
  bool is_mergeHardop = true;
  bool is_etmOptimize = true;
  PlanConfig planned_;  // the switches of the current plan
  bool has_plan_ = false;
  OcmOpt ocmopt = OcmOpt::BEST_SCORE;

 private:
  void checkConfigurable(const char* what) const;
  // Plans again when the switches changed since the plan was made.
  void replan();
  FR760Device board() const;
  void upload() const;
  OcmOpt requested_ocmopt_ = OcmOpt::BEST_SCORE;
  OcmOpt chosen_ocmopt_ = OcmOpt::NONE;
  const Object* planned_view_ = nullptr;
  // The EditCount when the plan was made.
  uint64_t planned_at_ = 0;
  // Whether the plan holds `op`'s values (and a hardware operator's weights
  // and instructions) at their sizes as they are now.
  bool planFits(const zemi::Operation& op) const;
  // Value id -> live range (positions) of its group.
  zemi::IdMap<std::pair<int64_t, int64_t>> live_;
  uint64_t ocm_score_ = 0;
  uint64_t ocm_bytes_ = 0;
  std::map<SegmentType, MemChunk> user_segments_;
  std::map<int64_t, MemChunk> user_connections_;
  std::vector<MemChunk> allocated_;  // chunks this backend allocated
  MemChunk ocm_chunk_;
};

class FR760Backend : public HandleBase<FR760Backend, Backend, FR760BackendNode> {
 public:
  using HandleBase::HandleBase;
  FR760Backend() noexcept = default;

  void log() const { (*this)->log(); }
  bool precheck() const { return (*this)->precheck(); }
  void userReuseSegment(MemChunk& memchunk, SegmentType segment_type) const {
    (*this)->userReuseSegment(memchunk, segment_type);
  }
  void userConnectNetwork(MemChunk& memchunk, long v_id) const {
    (*this)->userConnectNetwork(memchunk, v_id);
  }
  void disableMergeHardOp() const { (*this)->disableMergeHardOp(); }
  void disableEtmOptimize() const { (*this)->disableEtmOptimize(); }
  void ocmOptimize(OcmOpt option) const { (*this)->ocmOptimize(option); }
};

}  // namespace fr760
}  // namespace qorm
}  // namespace orvane
