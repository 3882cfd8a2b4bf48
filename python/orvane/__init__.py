"""The orvane tool chain: zemi (IR), qorm (runtime) and the modules built on them."""
