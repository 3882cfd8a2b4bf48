// The FR760 backend: memory plan, placement, upload, records and log.
#include "orvane-fr760backend/fr760backend.h"

#include <atomic>
#include <cstring>
#include <filesystem>

#include "orvane-utils/atomic_file.h"
#include "orvane-utils/live_planner.h"
#include "orvane-zemi/ops/requantization.h"
#include "orvane-zemi/ops/shape.h"

namespace orvane {
namespace qorm {
namespace fr760 {

using planner::AlignUp;
using planner::Item;

// Maps each SegmentType to the name used in error messages and in the log; a value outside the
// five enumerators falls through the switch and gets "?".
const char* SegmentTypeName(SegmentType type) {
  switch (type) {
    case SegmentType::WEIGHT: return "WEIGHT";
    case SegmentType::INSTR: return "INSTR";
    case SegmentType::FTMP: return "FTMP";
    case SegmentType::INPUT: return "INPUT";
    case SegmentType::OUTPUT: return "OUTPUT";
  }
  return "?";
}

ValueInfoNode::~ValueInfoNode() = default;
HardOpInfoNode::~HardOpInfoNode() = default;
LogicSegmentNode::~LogicSegmentNode() = default;
MemChunkInfoNode::~MemChunkInfoNode() = default;
PhySegmentNode::~PhySegmentNode() = default;
ForwardInfoNode::~ForwardInfoNode() = default;

namespace {

// Each backend built by the default constructor takes the next number from this counter; the copy
// constructor keeps the source's number, so a copy writes to the same log file name.
std::atomic<int32_t> next_backend_id{0};

// The fixed order in which plan, apply and log walk the segments.
constexpr SegmentType kSegments[kSegmentTypes] = {SegmentType::WEIGHT, SegmentType::INSTR,
                                                  SegmentType::FTMP, SegmentType::INPUT,
                                                  SegmentType::OUTPUT};

// Reshape and squeeze outputs are placed as aliases of their first input and share its memory;
// isOpSupported also accepts them, so they count as operations the backend runs.
bool IsAlias(const zemi::OperationNode* op) {
  return dynamic_cast<const zemi::ReshapeNode*>(op) != nullptr || dynamic_cast<const zemi::SqueezeNode*>(op) != nullptr;
}

// Params are sized by their data bytes; any other value by its declared type, and a value with no
// defined type counts as 0 bytes.
uint64_t ValueBytes(const zemi::Value& v) {
  if (v.isParams()) return zemi::Downcast<zemi::Params>(v).dataBytes();
  const zemi::DataType& dtype = v->dtype;
  return dtype.defined() ? dtype.bytes() : 0;
}

// What the planner knows of one value.
struct Slot {
  // start and end are operation positions, with -1 meaning not seen yet; root is an index into
  // Plan::slots, and offset is relative to the segment's start (or to OCM when ocm is set).
  zemi::Value value;
  int64_t start = -1;  // first position it is live at
  int64_t end = -1;    // last
  bool produced_here = false;   // by an operation the backend runs
  bool read_here = false;       // by an operation the backend runs
  bool read_elsewhere = false;  // by another operation, or outside the view
  uint64_t consumers = 0;
  size_t root = 0;  // itself, or the value it aliases
  bool param = false;
  uint64_t size = 0;  // the value's bytes
  SegmentType segment = SegmentType::FTMP;
  // host marks a value that no operation run here produces or reads; it gets no address in any
  // segment.
  bool host = false;
  bool ocm = false;
  uint64_t offset = 0;  // in its segment, or in OCM
};

// The plan of one view under one set of switches.
class Plan {
 public:
  // The plan keeps raw pointers to the view and the backend, so both must outlive build().
  Plan(const zemi::NetworkViewNode* view, const FR760BackendNode* backend, const PlanConfig& config)
      : view_(view), backend_(backend), config_(config) {}

  // The order matters: segmentStart puts each segment after every segment already sized, so WEIGHT
  // comes first at 0 and INSTR follows it. OCM choice must come before the FTMP layout, which
  // leaves out the roots sent to OCM. Sync points need hardops, which collect fills in.
  void build() {
    collect();
    classify();
    layoutParams(SegmentType::WEIGHT);
    layoutParams(SegmentType::INSTR);
    chooseOcm();
    layoutFtmp();
    layoutSequential(SegmentType::INPUT);
    layoutSequential(SegmentType::OUTPUT);
    syncPoints();
  }

  std::vector<Slot> slots;
  zemi::IdMap<size_t> by_id;
  std::vector<zemi::HardOp> hardops;
  // Parallel to hardops: the position of each hardware operator in view_->ops.
  std::vector<int64_t> hardop_pos;
  uint64_t seg_addr[kSegmentTypes] = {};
  uint64_t seg_size[kSegmentTypes] = {};
  // A hardware operator's id maps to the position of the last operator in its merged group and to
  // the number of hardware operators finished through that group.
  zemi::IdMap<std::pair<int32_t, int32_t>> sync_of;  // hardop id
  zemi::IdMap<std::vector<int64_t>> merged;          // last hardop id
  // Every operation of the view, including those run elsewhere, maps to a sync pair; see
  // syncPoints.
  std::unordered_map<int32_t, std::pair<int32_t, int32_t>, zemi::IdHash> idx_map;
  OcmOpt chosen = OcmOpt::NONE;
  uint64_t ocm_score = 0;
  uint64_t ocm_bytes = 0;
  // The view's size plus one: position n stands for after the last operation. View outputs and
  // params live until it.
  int64_t positions = 0;

 private:
  // Each value id gets one slot, created the first time it is seen, and starts as its own root.
  // The index is returned rather than a reference because push_back can move the vector.
  size_t slotOf(const zemi::Value& v) {
    auto [it, fresh] = by_id.emplace(v->v_id, slots.size());
    if (fresh) {
      Slot s;
      s.value = v;
      s.size = ValueBytes(v);
      s.root = slots.size();
      slots.push_back(s);
    }
    return it->second;
  }

  void collect() {
    const auto& ops = view_->ops;
    const int64_t n = static_cast<int64_t>(ops.size());
    // Reserving about four slots per operation keeps most push_backs from reallocating while
    // references into slots are held below.
    positions = n + 1;
    slots.reserve(4 * n + 8);
    by_id.reserve(4 * n + 8);
    for (int64_t p = 0; p < n; ++p) {
      const zemi::Operation& op = ops[p];
      const bool runs = backend_->isOpSupported(op);
      for (const zemi::Value& in : op->inputs) {
        Slot& s = slots[slotOf(in)];
        // A value read before any operation of the view has produced it must already exist when
        // the view starts, so its range begins at 0.
        if (s.start < 0) s.start = 0;  // made before the view
        s.end = std::max(s.end, p);
        ++s.consumers;
        (runs ? s.read_here : s.read_elsewhere) = true;
      }
      for (const zemi::Value& out : op->outputs) {
        const size_t i = slotOf(out);
        Slot& s = slots[i];
        s.start = p;
        s.end = std::max(s.end, p);
        s.produced_here = runs;
        // The alias takes its input's root, which is already resolved, so chains of reshapes all
        // point at the first real value. Inputs are handled before outputs, so by_id already holds
        // the input.
        if (IsAlias(op.get()) && !op->inputs.empty()) s.root = slots[by_id[op->inputs[0]->v_id]].root;
      }
      if (auto hardop = zemi::Downcast<zemi::HardOp>(op); hardop.defined()) {
        hardops.push_back(hardop);
        hardop_pos.push_back(p);
        // Weights and instructions are live over the whole view (0 to n) and go to WEIGHT or INSTR
        // depending on which list they came from.
        for (const auto* list : {&hardop->params, &hardop->instr}) {
          for (const zemi::Params& param : *list) {
            Slot& s = slots[slotOf(param)];
            s.param = true;
            s.segment = list == &hardop->params ? SegmentType::WEIGHT : SegmentType::INSTR;
            s.start = 0;
            s.end = n;
          }
        }
      }
    }
    // Values the view hands out are read outside it and must stay live to the end; outputs no
    // operation touched are skipped.
    for (const zemi::Value& out : view_->outputs()) {
      auto it = by_id.find(out->v_id);
      if (it == by_id.end()) continue;
      slots[it->second].read_elsewhere = true;
      slots[it->second].end = n;
    }
  }

  void classify() {
    // A group (a value and its aliases) is placed as its root: over the union
    // of the members' live ranges and uses.
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.root == i || s.param) continue;
      Slot& r = slots[s.root];
      r.start = std::min(r.start, s.start);
      r.end = std::max(r.end, s.end);
      r.read_here |= s.read_here;
      r.read_elsewhere |= s.read_elsewhere;
      r.consumers += s.consumers;
    }
    // Only roots are classified. Never produced here but read here gives INPUT; produced here and
    // read elsewhere gives OUTPUT, even if also read here; produced and read only here gives FTMP;
    // the rest stay on the host.
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.param || s.root != i) continue;
      if (!s.produced_here && s.read_here) {
        s.segment = SegmentType::INPUT;
      } else if (s.produced_here && s.read_elsewhere) {
        s.segment = SegmentType::OUTPUT;
      } else if (s.produced_here) {
        s.segment = SegmentType::FTMP;
      } else {
        s.host = true;
      }
    }
    // Alias members then take their root's segment and host flag, since they share its place.
    for (Slot& s : slots) {
      if (s.param) continue;
      s.segment = slots[s.root].segment;
      s.host = slots[s.root].host;
    }
  }

  // The end of the furthest segment laid out so far, rounded up to kSegmentAlign. For example,
  // with WEIGHT at 0 of 100 bytes and an alignment of 64, INSTR would begin at 128.
  uint64_t segmentStart() const {
    uint64_t end = 0;
    for (int k = 0; k < kSegmentTypes; ++k) end = std::max(end, seg_addr[k] + seg_size[k]);
    return AlignUp(end, kSegmentAlign);
  }

  // Each distinct param gets its own aligned offset in the order hardops first use it. Params
  // shared by several hardops are placed once, through done. For example, sizes 10 and 20 with an
  // alignment of 16 give offsets 0 and 16 and a segment of 36 bytes.
  void layoutParams(SegmentType type) {
    const int k = static_cast<int>(type);
    seg_addr[k] = segmentStart();
    uint64_t cursor = 0;
    std::vector<bool> done(slots.size(), false);
    for (const zemi::HardOp& h : hardops) {
      for (const zemi::Params& param : type == SegmentType::WEIGHT ? h->params : h->instr) {
        const size_t i = by_id[param->v_id];
        if (done[i]) continue;
        done[i] = true;
        Slot& s = slots[i];
        s.offset = AlignUp(cursor, kValueAlign);
        cursor = s.offset + s.size;
      }
    }
    seg_size[k] = cursor;
  }

  // FTMP roots that could go to OCM.
  std::vector<size_t> ftmpRoots() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      if (!s.param && !s.host && s.root == i && s.segment == SegmentType::FTMP) out.push_back(i);
    }
    // Sorted by first live position, then by slot index, so the OCM choice and the FTMP layout see
    // the same order on every run.
    std::sort(out.begin(), out.end(), [&](size_t a, size_t b) {
      return slots[a].start != slots[b].start ? slots[a].start < slots[b].start : a < b;
    });
    return out;
  }

  // With no OCM scheme requested, nothing is placed in OCM and ocm_bytes stays 0, so apply
  // allocates no OCM chunk.
  void chooseOcm() {
    if (config_.ocmopt == OcmOpt::NONE) {
      chosen = OcmOpt::NONE;
      return;
    }
    const std::vector<size_t> roots = ftmpRoots();
    std::vector<int> schemes = {static_cast<int>(config_.ocmopt)};
    // BEST_SCORE asks the planner to try schemes 1 to 3 and keep the best. Any other setting tries
    // only the one requested.
    if (config_.ocmopt == OcmOpt::BEST_SCORE) schemes = {1, 2, 3};
    std::vector<Item> candidates(roots.size());
    for (size_t j = 0; j < roots.size(); ++j) {
      const Slot& s = slots[roots[j]];
      // Each candidate is weighted by its size times one plus its readers. For example, a
      // 1000-byte value read 3 times weighs 4000.
      candidates[j] = {s.start, s.end, s.size, 0, s.size * (1 + s.consumers)};
    }
    const planner::OcmChoice best =
        planner::ChooseOcm(candidates, positions, kSimOcmSize, kValueAlign, schemes);
    chosen = static_cast<OcmOpt>(best.scheme);
    ocm_score = best.score;
    // The OCM high-water mark becomes the size of the OCM chunk apply allocates.
    ocm_bytes = best.high;
    for (size_t j = 0; j < roots.size(); ++j) {
      if (!best.in[j]) continue;
      slots[roots[j]].ocm = true;
      // OCM offsets are relative to the OCM chunk, not to any segment.
      slots[roots[j]].offset = best.items[j].offset;
    }
  }

  void layoutFtmp() {
    const int k = static_cast<int>(SegmentType::FTMP);
    seg_addr[k] = segmentStart();
    std::vector<size_t> roots;
    for (size_t i : ftmpRoots()) {
      if (!slots[i].ocm) roots.push_back(i);
    }
    std::vector<Item> items(roots.size());
    for (size_t j = 0; j < roots.size(); ++j) {
      const Slot& s = slots[roots[j]];
      items[j] = {s.start, s.end, s.size, 0, 0};
    }
    // With ETM optimization the planner's reuse layout is asked for, which is given each value's
    // live range; otherwise it lays the values out in order. It returns the segment's size.
    seg_size[k] = planner::PlaceAll(items, positions, kValueAlign,
                                    config_.etm_optimize ? planner::Layout::kReuse
                                                         : planner::Layout::kInOrder);
    for (size_t j = 0; j < roots.size(); ++j) slots[roots[j]].offset = items[j].offset;
  }

  // INPUT and OUTPUT values are packed one after another with no reuse. These offsets only give
  // logic addresses, because apply gives each of these values its own chunk.
  void layoutSequential(SegmentType type) {
    const int k = static_cast<int>(type);
    seg_addr[k] = segmentStart();
    uint64_t size = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.param || s.host || s.root != i || s.segment != type) continue;
      s.offset = AlignUp(size, kValueAlign);
      size = s.offset + s.size;
    }
    seg_size[k] = size;
  }

  void syncPoints() {
    const auto& ops = view_->ops;
    // Groups of consecutive hardware operators, each feeding only the next.
    int32_t done = 0;
    size_t g = 0;
    // A group starts at hardware operator g and grows while merging is on, the next hardware
    // operator sits at the very next position, and the current one's outputs feed only that one.
    while (g < hardops.size()) {
      size_t last = g;
      while (config_.merge_hardop && last + 1 < hardops.size() &&
             hardop_pos[last + 1] == hardop_pos[last] + 1 && feedsOnlyNext(hardops[last], hardop_pos[last])) {
        ++last;
      }
      done += static_cast<int32_t>(last - g + 1);
      // For example, three hardops at positions 2, 3 and 4 that merge, with none before them, each
      // get the pair (4, 3). merged then maps the id of the one at 4 to all three ids. A group of
      // one gets no merged entry.
      const std::pair<int32_t, int32_t> sync{static_cast<int32_t>(hardop_pos[last]), done};
      std::vector<int64_t> ids;
      for (size_t h = g; h <= last; ++h) {
        sync_of[hardops[h]->op_id] = sync;
        ids.push_back(hardops[h]->op_id);
      }
      if (last > g) merged[hardops[last]->op_id] = ids;
      g = last + 1;
    }
    // Operations not run as hardware operators take the pair of the last group completed before
    // them, or (-1, 0) before any group. previous advances only at a group's last position, so
    // operators inside a group don't move it.
    std::pair<int32_t, int32_t> previous{-1, 0};
    for (int64_t p = 0; p < static_cast<int64_t>(ops.size()); ++p) {
      const zemi::Operation& op = ops[p];
      auto it = sync_of.find(op->op_id);
      if (it != sync_of.end()) {
        idx_map[static_cast<int32_t>(op->op_id)] = it->second;
        if (it->second.first == p) previous = it->second;
      } else {
        idx_map[static_cast<int32_t>(op->op_id)] = previous;
      }
    }
  }

  // An output blocks a merge if it is read elsewhere, lives past the next position, or is an alias
  // rather than a root. The root's range already includes its aliases' ranges from classify.
  bool feedsOnlyNext(const zemi::HardOp& h, int64_t p) const {
    for (const zemi::Value& out : h->outputs) {
      const Slot& s = slots[by_id.at(out->v_id)];
      if (s.read_elsewhere || s.end != p + 1 || s.root != by_id.at(out->v_id)) return false;
    }
    return true;
  }

  const zemi::NetworkViewNode* view_;
  const FR760BackendNode* backend_;
  PlanConfig config_;
};

}  // namespace

FR760BackendNode::FR760BackendNode()
    : forward_info(zemi::MakeHandle<ForwardInfo>()), fr760backend_id(next_backend_id++) {}

// Copies the plan records, switches and user chunks by handle. allocated_ and ocm_chunk_ are not
// in the list.
FR760BackendNode::FR760BackendNode(const FR760BackendNode& other)
    : NodeBase(other),
      forward_info(other.forward_info),
      logic_segment_map(other.logic_segment_map),
      phy_segment_map(other.phy_segment_map),
      value_info(other.value_info),
      fr760backend_id(other.fr760backend_id),
      is_applied(other.is_applied),
      is_mergeHardop(other.is_mergeHardop),
      is_etmOptimize(other.is_etmOptimize),
      planned_(other.planned_),
      has_plan_(other.has_plan_),
      ocmopt(other.ocmopt),
      requested_ocmopt_(other.requested_ocmopt_),
      chosen_ocmopt_(other.chosen_ocmopt_),
      planned_view_(other.planned_view_),
      live_(other.live_),
      ocm_score_(other.ocm_score_),
      ocm_bytes_(other.ocm_bytes_),
      user_segments_(other.user_segments_),
      user_connections_(other.user_connections_) {}

FR760BackendNode::~FR760BackendNode() = default;

bool FR760BackendNode::isOpSupported(const zemi::Operation& op) const {
  // Only exact HardOpNode types and reshape or squeeze aliases are accepted; any other operation
  // is left to another backend.
  return op.defined() && (op->typeKey() == zemi::TypeKeyOf<zemi::HardOpNode>() || IsAlias(op.get()));
}

FR760Device FR760BackendNode::board() const {
  ORVANE_CHECK(device.defined(), "FR760 backend {} is bound to no device", fr760backend_id);
  FR760Device board = zemi::Downcast<FR760Device>(device);
  ORVANE_CHECK(board.defined(), "the FR760 backend runs on FR760 boards, not on a device of type {}",
               device->typeKey());
  return board;
}

// Checks run in this order: the device, then the operation's computability, then the plan. A
// missing plan, or one made for a different view, is made now. A plan with no edits since is used
// as it is.
void FR760BackendNode::initOp(const zemi::Operation& op) {
  board();
  // The one check of an operation, which a session's host backend and the adapter's served
  // check ask too: applied or not, this backend refuses what they refuse.
  zemi::CheckComputable(op);
  if (!has_plan_ || planned_view_ != network_view.operator->()) return plan();
  if (planned_at_ == zemi::EditCount()) return;
  // Edited since the plan: planned again on the network as it is, until apply
  // has placed the plan in the board's memory.
  if (!is_applied) return plan();
  // Applied: the declared types of the view checked as a session checks them, then the plan's sizes.
  network_view.checkTypesIfEdited();
  ORVANE_CHECK(planFits(op),
               "FR760 backend {} was applied with a plan that no longer fits operation {} ({}), edited since: "
               "deinit and apply it again, or make the session again",
               fr760backend_id, op->op_id, op->typeKey());
}

// Each input, output, weight and instruction must have a record for the very same value object
// with the same byte size. A new value or a changed type fails this check.
bool FR760BackendNode::planFits(const zemi::Operation& op) const {
  auto fits = [&](const zemi::Value& v) {
    if (!v.defined()) return true;
    const auto found = value_info.find(v->v_id);
    return found != value_info.end() && found->second->value.same_as(v) && found->second->byte_size == ValueBytes(v);
  };
  for (const zemi::Array<zemi::Value>* values : {&op->inputs, &op->outputs}) {
    for (const zemi::Value& v : *values) {
      if (!fits(v)) return false;
    }
  }
  const zemi::HardOp hardop = zemi::Downcast<zemi::HardOp>(op);
  if (!hardop.defined()) return true;
  for (const zemi::Array<zemi::Params>* list : {&hardop->params, &hardop->instr}) {
    for (const zemi::Params& p : *list) {
      if (!fits(p)) return false;
    }
  }
  return true;
}

void FR760BackendNode::forwardOp(const zemi::Operation& op, const std::vector<Tensor>&,
                                 const std::vector<Tensor>&) {
  // This backend never computes anything: every forward call throws.
  ORVANE_THROW("FR760 hardware not available (operation {})", op.defined() ? op->op_id : -1);
}

void FR760BackendNode::plan() {
  ORVANE_CHECK(network_view.defined(), "FR760 backend {} is bound to no network view", fr760backend_id);
  network_view->sync();
  // The counter is read before checking and planning, so an edit made meanwhile leaves planned_at_
  // behind and triggers another plan on the next use.
  const uint64_t count = zemi::EditCount();  // read first: a later edit is seen by the next use
  // The plan sizes every value by its declared type.
  network_view.checkTypesIfEdited();
  const PlanConfig config{is_mergeHardop, is_etmOptimize, requested_ocmopt_};
  Plan p(network_view.operator->(), this, config);
  p.build();

  // Records of the plan.
  zemi::IdMap<ValueInfo> infos;
  infos.reserve(p.slots.size());
  for (size_t i = 0; i < p.slots.size(); ++i) {
    const Slot& s = p.slots[i];
    ValueInfo info = zemi::MakeHandle<ValueInfo>();
    info->value = s.value;
    // Only roots are real; aliases get real set to false and fake_from below, and the root lists
    // them in real_to.
    info->real = s.root == i;
    info->is_host = s.host;
    info->segment = s.segment;
    info->byte_size = s.size;
    infos.emplace(s.value->v_id, info);
  }
  for (size_t i = 0; i < p.slots.size(); ++i) {
    const Slot& s = p.slots[i];
    ValueInfo info = infos.at(s.value->v_id);
    const Slot& root = p.slots[s.root];
    if (s.root != i) {
      info->fake_from = root.value;
      infos.at(root.value->v_id)->real_to.push_back(s.value);
    }
    // Host values keep no logic address. An OCM value's address is its OCM offset; any other
    // value's is its segment's start plus the root's offset.
    if (s.host) continue;
    info->is_ocm = root.ocm;
    info->logic_addr = root.ocm ? root.offset : p.seg_addr[static_cast<int>(s.segment)] + root.offset;
  }
  zemi::IdMap<HardOpInfo> hardop_infos;
  for (const zemi::HardOp& h : p.hardops) {
    HardOpInfo info = zemi::MakeHandle<HardOpInfo>();
    info->net_hardop = h;
    // A hardop's range runs from its lowest param address to the end of its highest, gaps
    // included. For example, params at 128 (10 bytes) and 160 (20 bytes) give address 128 and size
    // 52. With no params, the range is empty at the segment's start.
    auto range = [&](const zemi::Array<zemi::Params>& list, uint64_t* addr, uint64_t* size,
                     SegmentType type) {
      uint64_t lo = UINT64_MAX, hi = 0;
      for (const zemi::Params& param : list) {
        const ValueInfo& v = infos.at(param->v_id);
        lo = std::min(lo, v->logic_addr);
        hi = std::max(hi, v->logic_addr + v->byte_size);
      }
      *addr = list.empty() ? p.seg_addr[static_cast<int>(type)] : lo;
      *size = list.empty() ? 0 : hi - lo;
    };
    range(h->params, &info->weights_logic_addr, &info->weights_size, SegmentType::WEIGHT);
    range(h->instr, &info->instr_logic_addr, &info->instr_size, SegmentType::INSTR);
    info->sync_idx = p.sync_of.at(h->op_id);
    auto merged = p.merged.find(h->op_id);
    if (merged != p.merged.end()) info->merge_from = merged->second;
    hardop_infos.emplace(h->op_id, info);
  }
  std::unordered_map<SegmentType, LogicSegment> segments;
  for (SegmentType type : kSegments) {
    LogicSegment seg = zemi::MakeHandle<LogicSegment>();
    seg->segment_type = type;
    seg->logic_addr = p.seg_addr[static_cast<int>(type)];
    seg->byte_size = p.seg_size[static_cast<int>(type)];
    // WEIGHT and INSTR share one map of every hardware operator.
    if (type == SegmentType::WEIGHT || type == SegmentType::INSTR) seg->hardop_map = hardop_infos;
    segments.emplace(type, seg);
  }
  for (const auto& [id, info] : infos) {
    if (!info->is_host) segments.at(info->segment)->info_map.emplace(id, info);
  }
  ForwardInfo forward = zemi::MakeHandle<ForwardInfo>();
  forward->value_map = infos;
  forward->hardop_map = hardop_infos;
  forward->idx_map = p.idx_map;

  // Each value records its root's live range, which apply uses to decide whether values can share
  // a user chunk.
  live_.clear();
  for (const Slot& s : p.slots) {
    const Slot& root = p.slots[s.root];
    live_[s.value->v_id] = {root.start, root.end};
  }
  value_info = std::move(infos);
  logic_segment_map = std::move(segments);
  forward_info = forward;
  // Physical placement is cleared because the new logic layout no longer matches it; apply
  // rebuilds it.
  phy_segment_map.clear();
  ocm_score_ = p.ocm_score;
  ocm_bytes_ = p.ocm_bytes;
  chosen_ocmopt_ = p.chosen;
  planned_ = config;
  planned_view_ = network_view.operator->();
  planned_at_ = count;
  has_plan_ = true;
}

// Switches and user chunks are taken only before apply; after deinit they are accepted again.
void FR760BackendNode::checkConfigurable(const char* what) const {
  ORVANE_CHECK(!is_applied, "FR760 backend {} is applied already: {} comes before apply",
               fr760backend_id, what);
}

void FR760BackendNode::disableMergeHardOp() {
  checkConfigurable("disableMergeHardOp");
  is_mergeHardop = false;
  replan();
}

void FR760BackendNode::disableEtmOptimize() {
  checkConfigurable("disableEtmOptimize");
  is_etmOptimize = false;
  replan();
}

void FR760BackendNode::ocmOptimize(OcmOpt option) {
  checkConfigurable("ocmOptimize");
  const int32_t v = static_cast<int32_t>(option);
  // Only values -1 to 3 are accepted, and the requested value is stored before replanning.
  ORVANE_CHECK(v >= -1 && v <= 3, "no OCM scheme {}", v);
  requested_ocmopt_ = option;
  ocmopt = option;
  replan();
}

// Plans again only if a plan exists and the switches differ from the planned ones. Otherwise the
// next initOp or apply makes the plan.
void FR760BackendNode::replan() {
  const PlanConfig config{is_mergeHardop, is_etmOptimize, requested_ocmopt_};
  if (has_plan_ && network_view.defined() && !(planned_ == config)) plan();
}

// One chunk per segment type; a second call for the same type replaces the first. Its size is
// checked in apply.
void FR760BackendNode::userReuseSegment(MemChunk& chunk, SegmentType type) {
  checkConfigurable("userReuseSegment");
  ORVANE_CHECK(type == SegmentType::WEIGHT || type == SegmentType::INSTR || type == SegmentType::FTMP,
               "segment {} takes one chunk per value: give them with userConnectNetwork",
               SegmentTypeName(type));
  ORVANE_CHECK(chunk.defined() && !chunk.isReleased(), "userReuseSegment needs a live chunk");
  user_segments_[type] = chunk;
}

void FR760BackendNode::userConnectNetwork(MemChunk& chunk, int64_t v_id) {
  checkConfigurable("userConnectNetwork");
  ORVANE_CHECK(chunk.defined() && !chunk.isReleased(), "userConnectNetwork needs a live chunk");
  // Before any plan exists, the value is checked only in apply.
  if (has_plan_) {
    auto it = value_info.find(v_id);
    ORVANE_CHECK(it != value_info.end(), "value {} is no value of the network view", v_id);
    const SegmentType seg = it->second->segment;
    ORVANE_CHECK(!it->second->is_host && (seg == SegmentType::INPUT || seg == SegmentType::OUTPUT),
                 "value {} lies in segment {}: only INPUT and OUTPUT values take a user chunk", v_id,
                 it->second->is_host ? "host" : SegmentTypeName(seg));
  }
  user_connections_[v_id] = chunk;
}

namespace {

// A zero-sized chunk counts as address 0 instead of asking for its begin.
uint64_t AddrOf(const MemChunk& chunk) {
  return chunk.byteSize() == 0 ? 0 : chunk.begin().addr();
}

// Live ranges are closed intervals, so [2,5] and [5,7] overlap at position 5.
bool Overlap(const ValueInfo& a, const ValueInfo& b, const zemi::IdMap<std::pair<int64_t, int64_t>>& live) {
  const auto& x = live.at(a->value->v_id);
  const auto& y = live.at(b->value->v_id);
  return x.first <= y.second && y.first <= x.second;
}

}  // namespace

void FR760BackendNode::apply() {
  // A second apply does nothing until deinit.
  if (is_applied) return;
  const FR760Device dev = board();
  ORVANE_CHECK(network_view.defined(), "FR760 backend {} is bound to no network view", fr760backend_id);
  // The types the plan sized the memory by, as they are now: checked again
  // only after an edit since the last check (the plan's or the session's).
  network_view.checkTypesIfEdited();
  const PlanConfig config{is_mergeHardop, is_etmOptimize, requested_ocmopt_};
  // The plan is made again if the switches, the view or the network changed since it was made.
  if (!has_plan_ || !(planned_ == config) || planned_view_ != network_view.operator->() ||
      planned_at_ != zemi::EditCount()) {
    plan();
  }
  const MemRegion& etm = dev->etm();

  // Every chunk allocated here is kept so that it can be freed if any later step throws.
  std::vector<MemChunk> allocated;
  auto allocate = [&](const MemRegion& region, uint64_t size, uint64_t align) {
    MemChunk chunk = region.malloc(size, true, align);
    allocated.push_back(chunk);
    return chunk;
  };
  auto chunkInfo = [](const MemChunk& chunk, bool user) {
    MemChunkInfo info = zemi::MakeHandle<MemChunkInfo>();
    info->memChunk = chunk;
    info->user_used = user;
    return info;
  };
  auto userChunk = [&](const MemChunk& chunk, uint64_t size, const std::string& what) {
    ORVANE_CHECK(chunk.defined() && !chunk.isReleased() && chunk.isOn(etm),
                 "the chunk given for {} is no live chunk of the ETM of {}", what, dev->url);
    ORVANE_CHECK(chunk.byteSize() >= size, "the chunk given for {} has {} bytes; it needs {}", what,
                 chunk.byteSize(), size);
  };

  try {
    std::unordered_map<SegmentType, PhySegment> phys;
    zemi::IdMap<MemChunkInfo> memchunks;
    for (SegmentType type : kSegments) {
      const LogicSegment& logic = logic_segment_map.at(type);
      PhySegment seg = zemi::MakeHandle<PhySegment>();
      seg->segment_type = type;
      seg->byte_size = logic->byte_size;
      seg->info_map = logic->info_map;
      seg->hardop_map = logic->hardop_map;
      phys.emplace(type, seg);
      // INPUT and OUTPUT get no single chunk; they are placed per value below. Every other segment
      // gets one chunk, the user's or a new one from ETM, and each value's physical address is the
      // chunk's address plus its offset within the segment.
      if (type == SegmentType::INPUT || type == SegmentType::OUTPUT) continue;
      MemChunkInfo info;
      auto user = user_segments_.find(type);
      if (user != user_segments_.end()) {
        userChunk(user->second, logic->byte_size, std::string("segment ") + SegmentTypeName(type));
        info = chunkInfo(user->second, true);
      } else {
        info = chunkInfo(allocate(etm, logic->byte_size, kSegmentAlign), false);
      }
      seg->single_chunk = info;
      seg->phy_addr = AddrOf(info->memChunk);
      for (const auto& [id, v] : logic->info_map) {
        if (v->is_ocm) continue;
        v->phy_addr = seg->phy_addr + (v->logic_addr - logic->logic_addr);
        memchunks[id] = info;
      }
    }
    // OCM values.
    MemChunkInfo ocm_info;
    // The OCM chunk is allocated only when the plan put bytes in OCM.
    if (ocm_bytes_ > 0) {
      ocm_info = chunkInfo(allocate(dev->ocm(), ocm_bytes_, kValueAlign), false);
    }
    for (const auto& [id, v] : value_info) {
      if (!v->is_ocm) continue;
      v->phy_addr = AddrOf(ocm_info->memChunk) + v->logic_addr;
      memchunks[id] = ocm_info;
    }
    // Inputs and outputs: a chunk per value (its own, or the user's).
    const auto& live = live_;
    // User connections given before planning were not checked then, so they are checked here.
    for (const auto& [v_id, chunk] : user_connections_) {
      auto it = value_info.find(v_id);
      ORVANE_CHECK(it != value_info.end() && !it->second->is_host &&
                       (it->second->segment == SegmentType::INPUT ||
                        it->second->segment == SegmentType::OUTPUT),
                   "value {} takes no user chunk: only INPUT and OUTPUT values do", v_id);
    }
    std::vector<std::pair<int64_t, ValueInfo>> io;
    for (const auto& [id, v] : value_info) {
      if (v->real && !v->is_host &&
          (v->segment == SegmentType::INPUT || v->segment == SegmentType::OUTPUT)) {
        io.emplace_back(id, v);
      }
    }
    // Values are visited in order of live start, then by id, so values sharing a user chunk are
    // checked in time order.
    std::sort(io.begin(), io.end(), [&](const auto& a, const auto& b) {
      const auto& x = live.at(a.first);
      const auto& y = live.at(b.first);
      return x.first != y.first ? x.first < y.first : a.first < b.first;
    });
    std::map<const Object*, std::pair<MemChunkInfo, std::vector<ValueInfo>>> by_user_chunk;
    for (const auto& [id, v] : io) {
      PhySegment seg = phys.at(v->segment);
      MemChunkInfo info;
      MemChunk used;
      auto user = user_connections_.find(id);
      if (user != user_connections_.end()) {
        userChunk(user->second, v->byte_size, "value " + std::to_string(id));
        // Several values may be given the same user chunk. Each one that overlaps in time a value
        // already in that chunk gets a staged chunk of its own instead. For example, with A live
        // over [0,3] and B over [4,6], both use the chunk, while C over [2,5] is staged.
        auto& entry = by_user_chunk[user->second.get()];
        if (!entry.first.defined()) entry.first = chunkInfo(user->second, true);
        info = entry.first;
        used = user->second;
        for (const ValueInfo& other : entry.second) {
          if (Overlap(v, other, live)) {
            used = allocate(etm, v->byte_size, kValueAlign);
            info->staged_chunk[id] = used;
            break;
          }
        }
        if (used.same_as(user->second)) entry.second.push_back(v);
      } else {
        used = allocate(etm, v->byte_size, kValueAlign);
        info = chunkInfo(used, false);
      }
      v->phy_addr = AddrOf(used);
      seg->multi_chunk[id] = info;
      memchunks[id] = info;
    }
    // Aliases share their root's place.
    for (const auto& [id, v] : value_info) {
      if (v->real || v->is_host) continue;
      const ValueInfo& root = value_info.at(v->fake_from->v_id);
      v->phy_addr = root->phy_addr;
      auto it = memchunks.find(root->value->v_id);
      if (it != memchunks.end()) memchunks[id] = it->second;
    }
    // Each hardop's physical addresses keep the same offsets inside WEIGHT and INSTR as its logic
    // addresses.
    for (const auto& [id, h] : forward_info->hardop_map) {
      const PhySegment& w = phys.at(SegmentType::WEIGHT);
      const PhySegment& i = phys.at(SegmentType::INSTR);
      h->weight_phy_addr = w->phy_addr + (h->weights_logic_addr - logic_segment_map.at(SegmentType::WEIGHT)->logic_addr);
      h->instr_phy_addr = i->phy_addr + (h->instr_logic_addr - logic_segment_map.at(SegmentType::INSTR)->logic_addr);
    }
    // Results are stored only after every allocation has succeeded; upload runs last, so its
    // writes go to the stored chunks.
    phy_segment_map = std::move(phys);
    forward_info->memchunk_map = std::move(memchunks);
    allocated_ = std::move(allocated);
    ocm_chunk_ = ocm_info.defined() ? ocm_info->memChunk : MemChunk();
    upload();
  } catch (...) {
    // A failure before the move leaves the new chunks in allocated; a failure in upload finds them
    // in allocated_; both lists are freed and the physical records cleared.
    for (MemChunk& chunk : allocated) chunk.free();
    for (MemChunk& chunk : allocated_) chunk.free();
    allocated_.clear();
    phy_segment_map.clear();
    forward_info->memchunk_map.clear();
    throw;
  }
  // From here ocmopt reports the scheme actually chosen, which for BEST_SCORE is one of 1 to 3.
  ocmopt = chosen_ocmopt_;
  is_applied = true;
}

namespace {

// Calls `f(chunk, offset, params)` for every weight and instruction of the plan.
template <typename F>
void ForEachParam(const FR760BackendNode& node, F f) {
  // Only WEIGHT and INSTR are walked, and their physical segments must exist, so this needs a
  // completed apply. The offset passed on is relative to the segment's own chunk.
  for (SegmentType type : {SegmentType::WEIGHT, SegmentType::INSTR}) {
    const PhySegment& phy = node.phy_segment_map.at(type);
    const LogicSegment& logic = node.logic_segment_map.at(type);
    for (const auto& [id, v] : logic->info_map) {
      if (!v->value.isParams()) continue;
      f(phy->single_chunk->memChunk, v->logic_addr - logic->logic_addr,
        zemi::Downcast<zemi::Params>(v->value));
    }
  }
}

}  // namespace

void FR760BackendNode::upload() const {
  ForEachParam(*this, [](const MemChunk& chunk, uint64_t offset, const zemi::Params& param) {
    // At most the smaller of the stored data length and the declared size is written; params with
    // no data or no bytes are skipped.
    const uint64_t size = std::min(param->data_bytes, param.dataBytes());
    if (param->data && size > 0) chunk.write(offset, param->data.get(), size);
  });
}

bool FR760BackendNode::precheck() const {
  // False before apply. Each param is read back and compared with its data padded with zeros to
  // the declared size. For example, with 16 declared bytes and 10 stored, the last 6 must read as
  // zero. Every param is still read after a mismatch.
  if (!is_applied) return false;
  bool ok = true;
  ForEachParam(*this, [&](const MemChunk& chunk, uint64_t offset, const zemi::Params& param) {
    const uint64_t size = param.dataBytes();
    std::vector<uint8_t> got(size), want(size, 0);
    if (size > 0) chunk.read(got.data(), offset, size);
    if (param->data) std::memcpy(want.data(), param->data.get(), std::min(param->data_bytes, size));
    ok = ok && got == want;
  });
  return ok;
}

// Frees the memory and the physical records but keeps the plan, so apply can run again without
// planning.
void FR760BackendNode::deinit() {
  for (MemChunk& chunk : allocated_) chunk.free();
  allocated_.clear();
  ocm_chunk_ = MemChunk();
  phy_segment_map.clear();
  forward_info->memchunk_map.clear();
  is_applied = false;
}

// The copy takes only the switches and time_profile. Its ocmopt is the requested scheme, not the
// chosen one, and it has no device, view, plan or user chunks.
ObjectRef FR760BackendNode::forkNode() const {
  FR760Backend copy = zemi::MakeHandle<FR760Backend>();
  copy->is_mergeHardop = is_mergeHardop;
  copy->is_etmOptimize = is_etmOptimize;
  copy->requested_ocmopt_ = requested_ocmopt_;
  copy->ocmopt = requested_ocmopt_;
  copy->time_profile = time_profile;
  return copy;
}

void FR760BackendNode::log() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  ORVANE_CHECK(!ec, "cannot make the log folder .orvane/logs: the working folder is unknown: {}", ec.message());
  // The log goes under the working folder, one file per backend id; a later call overwrites the
  // earlier log.
  const fs::path dir = here / ".orvane" / "logs";
  fs::create_directories(dir, ec);
  ORVANE_CHECK(!ec, "cannot make the log folder {}: {}", dir.string(), ec.message());
  const fs::path path = dir / ("fr760backend_" + std::to_string(fr760backend_id) + ".log");
  // Written beside the log and put in its place once every byte is on the
  // disk: a full disk or a folder in the way is an Error, and the old log
  // stays whole until then.
  AtomicFile file(path, "log");
  std::ostream& out = file.stream();
  for (SegmentType type : kSegments) {
    auto logic = logic_segment_map.find(type);
    if (logic == logic_segment_map.end()) continue;
    auto phy = phy_segment_map.find(type);
    out << "segment\t" << SegmentTypeName(type) << "\tlogic_addr=" << logic->second->logic_addr
        << "\tbyte_size=" << logic->second->byte_size
        << "\tphy_addr=" << (phy == phy_segment_map.end() ? 0 : phy->second->phy_addr) << "\n";
  }
  // Values and hardops are copied into ordered maps so the log lists them by id.
  std::map<int64_t, ValueInfo> values(value_info.begin(), value_info.end());
  for (const auto& [id, v] : values) {
    out << "value\t" << id << "\t" << (v->is_host ? "HOST" : SegmentTypeName(v->segment))
        << "\treal=" << v->real << "\tocm=" << v->is_ocm << "\tlogic_addr=" << v->logic_addr
        << "\tphy_addr=" << v->phy_addr << "\tbyte_size=" << v->byte_size;
    if (!v->real) out << "\tfake_from=" << v->fake_from->v_id;
    out << "\n";
  }
  std::map<int64_t, HardOpInfo> hardops(forward_info->hardop_map.begin(), forward_info->hardop_map.end());
  for (const auto& [id, h] : hardops) {
    out << "hardop\t" << id << "\tweights=" << h->weights_logic_addr << "+" << h->weights_size
        << "\tinstr=" << h->instr_logic_addr << "+" << h->instr_size << "\tsync_idx=" << h->sync_idx.first
        << "," << h->sync_idx.second << "\tmerge_from=";
    for (size_t i = 0; i < h->merge_from.size(); ++i) out << (i ? "," : "") << h->merge_from[i];
    out << "\n";
  }
  file.commit();
}

namespace {
// Registers this backend's factory under its type key during static initialization.
const bool kRegistered = Backend::RegisterType(
    std::string(zemi::TypeKeyOf<FR760BackendNode>()),
    [] { return Backend(zemi::MakeHandle<FR760Backend>()); });
}  // namespace

}  // namespace fr760
}  // namespace qorm
}  // namespace orvane
