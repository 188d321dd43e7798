package TYPELIB.lib

base := data.TYPELIBBASE.util.v

k := data.k8s.x
