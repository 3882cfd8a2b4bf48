"""A first tour of the orvane modules."""
import orvane.zemi as zemi

print("zemi", zemi.FullVersion(), "built", zemi.BuildTime())
print("version", zemi.MajorVersionNum(), zemi.MinorVersionNum(), zemi.PatchVersionNum(),
      "commit", zemi.CommitID(), "modified" if zemi.IsModified() else "clean")

name = zemi.String("conv1")
print("a String:", str(name), "type key", name.typeKey(), "references", name.use_count())

empty = zemi.ObjectRef()
print("an empty handle is defined:", empty.defined())
try:
    empty.typeKey()
except zemi.Error as error:
    print("reading it raises zemi.Error:", str(error).splitlines()[-1])

# Types: every value of a network carries a tensor type: element type, shape, layout.
image = zemi.TensorType(zemi.FloatType.FP32(), [1, 3, 224, 224], zemi.Layout("NCHW"))
print("tensor type:", image, "bytes:", image.bytes(), "channels:", image.getDimByAxis("C"))
blocked = zemi.Layout("NCHW16c")
print("layout", blocked.toString(), "has", blocked.numAxis(), "axes")
int8 = zemi.IntegerType.SInt8()
print("int8 is signed:", int8.isSigned(), "bits:", int8.bits())

# A network: Input -> Maximum -> Output, saved as JSON with its parameters and loaded back.
import os
import tempfile

x = zemi.TensorType(zemi.FloatType.FP32(), [1, 4], zemi.Layout.Default(2))
net = zemi.Network("tiny", zemi.ONNX, "1.0")
inp = zemi.Input(x)
net.addOp(inp)
top = zemi.Maximum(inp.outputs[0], inp.outputs[0])
net.addOp(top)
net.addOp(zemi.Output([top.outputs[0]]))
print("network:", [op.typeKey().split("::")[-1] for op in net.ops])

folder = tempfile.mkdtemp()
json_path, params_path = os.path.join(folder, "tiny.json"), os.path.join(folder, "tiny.raw")
net.dumpJsonAndParams(json_path, params_path)
again = zemi.Network.CreateFromJsonFile(json_path)
again.loadParamsFromFile(params_path)
print("loaded back:", [op.typeKey().split("::")[-1] for op in again.ops],
      "output shape:", again.ops[-1].inputs[0].tensorType().shape)
