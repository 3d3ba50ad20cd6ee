#!/usr/bin/env python3
"""Consistency check of the bundled sample knowledge base under data/.

Checks that every line parses, that edges, coclass groups, validation rows and
recipes name only existing symbols, that every interface is reachable from
IApplication, and that the side files agree with each other. Exit status 1 and
one line per problem when something is wrong.
    python3 tools/check_sample_kb.py [KB_DIR]
"""
import ast
import json
import pathlib
import re
import sys
from collections import deque

KB = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "data")
FIXED_BRIDGES = [("IZurazaDocument", "IZurazaDocument3D"), ("IView", "IDrawingContainer"), ("IView", "IFragmentDocument")]
HUB_THRESHOLD = 10
SETUP_STEPS = {"zuraza_running", "close_all", "ensure_3d_doc", "doc_3d_opened", "ensure_part_doc",
               "ensure_drawing_doc", "ensure_assembly_doc"}
TARGETS_WITHIN_5 = ["IZurazaDocument3D", "IPart7", "IDocuments", "IZurazaDocument", "IZurazaDocument2D",
                    "ILayoutSheet", "IStamp", "IText", "IViews", "IView", "IDrawingContainer", "IAssembly"]
problems = []


def fail(msg):
    problems.append(msg)


def jsonl(rel):
    rows = []
    for no, line in enumerate((KB / rel).read_text(encoding="utf-8").split("\n"), start=1):
        if line.strip():
            try:
                row = json.loads(line)
            except json.JSONDecodeError as e:
                fail("%s:%d: invalid JSON: %s" % (rel, no, e))
                continue
            if not isinstance(row, dict):
                fail("%s:%d: not an object" % (rel, no))
            rows.append(row)
    return rows


nodes = jsonl("graph/static_nodes.jsonl")
edges = jsonl("graph/static_edges.jsonl")
groups = jsonl("graph/cast_groups.jsonl")
ids = [n["id"] for n in nodes]
if len(ids) != len(set(ids)):
    fail("duplicate node ids")
by_id = dict(zip(ids, nodes))
types = {n["name"]: n for n in nodes if n["kind"] == "type" and n.get("typekind") != "enum"}
members = {}
for n in nodes:
    if n["kind"] == "member":
        members.setdefault((n["owner"].lower(), n["name"].lower()), []).append(n)
        if n["owner"] not in types:
            fail("member %s.%s: owner is no type" % (n["owner"], n["name"]))
enums = {}
for n in nodes:
    if n["kind"] == "enum_value":
        enums.setdefault(n["enum"].lower(), {})[n["name"].lower()] = n
        if not isinstance(n["value"], int):
            fail("enum value %s.%s has no integer value" % (n["enum"], n["name"]))
for n in nodes:
    if n["kind"] == "member":
        for t in [n.get("return_type")] + [p["type"] for p in n["parameters"]]:
            if t and t.get("typekind") == "dispatch" and t["api_type"] not in types:
                fail("%s: unknown interface %s" % (n["id"], t["api_type"]))
            if t and t.get("typekind") == "enum" and t["api_type"].lower() not in enums:
                fail("%s: unknown enumeration %s" % (n["id"], t["api_type"]))

# Edges: endpoint kinds per edge kind.
doc_ids = {n["id"] for n in nodes if n["kind"] == "doc_topic"}
for e in edges:
    src, dst, kind = e["from"], e["to"], e["kind"]
    ok = {
        "api_transition": src[5:] in types and dst[5:] in types and src.startswith("type:") and dst.startswith("type:"),
        "has_member": src[5:] in types and by_id.get(dst, {}).get("kind") == "member",
        "returns": by_id.get(src, {}).get("kind") == "member" and (dst[5:] in types or dst[5:].lower() in enums),
        "has_enum_value": src[5:].lower() in enums and by_id.get(dst, {}).get("kind") == "enum_value",
        "documented_in": src[5:] in types and dst in doc_ids,
    }.get(kind, False)
    if not ok:
        fail("edge %s (%s): bad endpoints %s -> %s" % (e["id"], kind, src, dst))

# Coclass groups, cast bridges and reachability from IApplication.
freq = {}
for g in groups:
    for i in g["interfaces"]:
        freq[i] = freq.get(i, 0) + 1
        if i not in types:
            fail("coclass %s: unknown interface %s" % (g["coclass"], i))
pairs = set(FIXED_BRIDGES)
for g in groups:
    small = [i for i in g["interfaces"] if freq[i] <= HUB_THRESHOLD]
    pairs |= {(a, b) for a in small for b in small if a != b}
adj = {}
for e in edges:
    if e["kind"] == "api_transition":
        adj.setdefault(e["from"][5:], []).append(e["to"][5:])
for a, b in sorted(pairs):
    adj.setdefault(a, []).append(b)
depth = {"IApplication": 0}
queue = deque(["IApplication"])
while queue:
    cur = queue.popleft()
    for nxt in adj.get(cur, []):
        if nxt not in depth:
            depth[nxt] = depth[cur] + 1
            queue.append(nxt)
for t in types:
    if t not in depth:
        fail("interface %s is not reachable from IApplication" % t)
for t in TARGETS_WITHIN_5:
    if depth.get(t, 99) > 5:
        fail("navigation target %s needs more than 5 steps" % t)


def cast_ok(a, b):
    return a == b or (a, b) in pairs or (b, a) in pairs


# Validation rows: symbols of passed runs exist.
SYM_RE = re.compile(r"\b(I[A-Za-z0-9_]+\.[A-Za-z0-9_]+)\b")
for row in jsonl("graph/validation_results.jsonl"):
    if row.get("result") == "ok":
        for sym in SYM_RE.findall(row.get("message") or ""):
            owner, member = sym.rsplit(".", 1)
            if (owner.lower(), member.lower()) not in members:
                fail("validation %s: unknown symbol %s" % (row.get("capability_id"), sym))

# Application constants: validator rows for recipe literals.
app_consts = jsonl("app_kb/app_constants.jsonl")
validators = [(g, a) for g in app_consts for a in g["applicable_apis"]]


def ret_type(owner, member):
    nodes_ = members.get(((owner or "").lower(), member.lower()))
    return (nodes_[0].get("return_type") or {}).get("api_type") if nodes_ else None


def check_recipe(rid, code):
    tree = ast.parse(code)
    env = {"app": "IApplication"}

    def infer(node):
        if isinstance(node, ast.Name):
            return env.get(node.id)
        if isinstance(node, ast.Attribute):
            owner = infer(node.value)
            if owner:
                if (owner.lower(), node.attr.lower()) not in members:
                    fail("recipe %s: unknown member %s.%s" % (rid, owner, node.attr))
                return ret_type(owner, node.attr)
            return None
        if isinstance(node, ast.Call):
            if isinstance(node.func, ast.Name) and node.func.id == "cast":
                src, dst = infer(node.args[0]), node.args[1].value
                if dst not in types:
                    fail("recipe %s: unknown cast target %s" % (rid, dst))
                elif not src or not cast_ok(src, dst):
                    fail("recipe %s: cast %s -> %s is not a known bridge" % (rid, src, dst))
                return dst
            return infer(node.func)
        return None

    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            t = infer(node.value)
            if t:
                env[node.targets[0].id] = t
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute):
            infer(node)
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute):
            owner = infer(node.func.value)
            found = members.get(((owner or "").lower(), node.func.attr.lower()), [])
            kinds = {n["member_kind"] for n in found}
            if found and "method" not in kinds and not (
                    "property_get" in kinds and len(node.args) >= max(1, found[0]["required_param_count"])):
                fail("recipe %s: %s.%s called with a wrong shape" % (rid, owner, node.func.attr))
            recv = node.func.value
            recv_name = recv.id if isinstance(recv, ast.Name) else recv.attr if isinstance(recv, ast.Attribute) else ""
            for g, a in validators:
                if a["method"] == node.func.attr and len(node.args) > a["arg_index"] and any(
                        r.lower() in recv_name.lower() for r in a["receiver_contains"]):
                    arg = node.args[a["arg_index"]]
                    if isinstance(arg, ast.Constant) and arg.value not in {v["value"] for v in g["values"]}:
                        fail("recipe %s: %r is no %s value" % (rid, arg.value, g["name"]))
        if isinstance(node, ast.Name) and re.fullmatch(r"ks[A-Z]\w+", node.id):
            fail("recipe %s: enumeration constant %s used as a name" % (rid, node.id))


for r in jsonl("recipes/recipes.jsonl"):
    check_recipe(r["id"], r["code"])
    for step in r.get("setup", []):
        if step not in SETUP_STEPS:
            fail("recipe %s: unknown setup step %s" % (r["id"], step))

# The JSON Lines file is what the application-constants builder writes from its source.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from gen_sample_kb import build_app_kb_lines  # noqa: E402

source = json.loads((KB / "app_kb/source/app_constants.json").read_text(encoding="utf-8"))
if (KB / "app_kb/app_constants.jsonl").read_text(encoding="utf-8") != build_app_kb_lines(source):
    fail("app_constants.jsonl differs from the builder output of source/app_constants.json")

# Build surface and manifests.
surface = jsonl("graph/build_surface.jsonl")
keys = [s["key"] for s in surface]
if len(keys) != len(set(keys)):
    fail("duplicate build-surface keys")
kb_keys = {t.lower() for t in types} | {o + "." + m for o, m in members} | {
    e + "." + v for e, vals in enums.items() for v in vals}
build_keys = {k.lower() for k in keys}
print("drift: kb=%d build=%d confirmed=%d kb_only=%d build_extra=%d" % (
    len(kb_keys), len(build_keys), len(kb_keys & build_keys), len(kb_keys - build_keys), len(build_keys - kb_keys)))
if not kb_keys - build_keys or len(kb_keys & build_keys) < 0.8 * len(kb_keys):
    fail("build surface should confirm most, but not all, knowledge-base symbols")
bm = json.loads((KB / "graph/build_manifest.json").read_text(encoding="utf-8"))
counts = {}
for s in surface:
    counts[s["kind"]] = counts.get(s["kind"], 0) + 1
if bm["total_records"] != len(surface) or bm["counts"] != counts:
    fail("build_manifest.json counts do not match build_surface.jsonl")
gm = json.loads((KB / "graph/manifest.json").read_text(encoding="utf-8"))
if gm["node_count"] != len(nodes) or gm["edge_count"] != len(edges):
    fail("manifest.json counts do not match the graph files")
shas = {s["library"]: s["sha256"] for s in bm["sources"]}
for s in gm["sources"]:
    if shas.get(s["library"]) != s["sha256"]:
        fail("manifest.json and build_manifest.json disagree on %s" % s["library"])

print("types=%d members=%d enum_values=%d edges=%d groups=%d max_depth=%d" % (
    len(types), sum(map(len, members.values())), sum(map(len, enums.values())), len(edges), len(groups),
    max(depth.values())))
for p in problems:
    print("PROBLEM:", p)
sys.exit(1 if problems else 0)
