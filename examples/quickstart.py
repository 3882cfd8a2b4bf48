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
