// Compilation: documents are loaded and scanned for their resources and anchors, then every reachable subschema
// is turned into a Node with its references resolved. Work is done from a queue, never by deep recursion.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/jsonschema/internal.h"
#include "internal/jsonschema/uri.h"

namespace zskill::jsonschema {

namespace detail {
extern const std::pair<std::string_view, std::string_view> kMetaschemas[];
extern const int kMetaschemaCount;

std::optional<std::string_view> builtinDocument(std::string_view u) {
  for (int i = 0; i < kMetaschemaCount; ++i)
    if (kMetaschemas[i].first == u) return kMetaschemas[i].second;
  return std::nullopt;
}

// Shortens a location for messages by dropping the baseDirectory prefix. For example, with
// baseDirectory "B/", the location "B/a.json#/x" becomes "a.json#/x". The full text is kept when
// nothing would remain or only a fragment would remain, so a message never shows an empty or
// fragment-only name.
std::string State::display(std::string_view location) const {
  if (!baseDirectory.empty() && location.starts_with(baseDirectory)) {
    std::string_view rest = location.substr(baseDirectory.size());
    if (!rest.empty() && rest.front() != '#') return std::string(rest);
  }
  return std::string(location);
}
}  // namespace detail

using namespace detail;

// The default loader, used unless CompileOptions supplies another one. Only URIs that uri::toPath
// maps to a path can be read. The document limit is 16 << 20, which is 16,777,216 bytes.
Result<std::string> loadLocalFile(const std::string& u) {
  constexpr std::uintmax_t kMaxDocument = 16 << 20;
  auto path = uri::toPath(u);
  if (!path) return failf("cannot load {}: only local files can be loaded", u);
  std::error_code ec;
  // Only regular files, so that a reference to a device or a pipe cannot block or read without end.
  auto status = std::filesystem::status(*path, ec);
  if (!std::filesystem::exists(status)) return failf("cannot load {}: no such file {}", u, *path);
  if (!std::filesystem::is_regular_file(status)) return failf("cannot load {}: {} is not a regular file", u, *path);
  std::ifstream in(*path, std::ios::binary);
  if (!in) return failf("cannot load {}: cannot open {}", u, *path);
  // The buffer is one byte larger than the limit, so a single read shows whether the file exceeds
  // it: reading kMaxDocument + 1 bytes means it is too large.
  std::string text(kMaxDocument + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // A file shorter than the buffer sets eof and fail but not bad, so only bad() counts as a read
  // error here.
  if (in.bad()) return failf("cannot load {}: read error", u);
  // Trims the buffer down to the bytes actually read.
  text.resize(std::size_t(in.gcount()));
  if (text.size() > kMaxDocument) return failf("cannot load {}: larger than {} bytes", u, kMaxDocument);
  return text;
}

namespace {

// Counted from the value where a scan starts, so a rescan from resolveRef starts again at 0.
constexpr int kMaxSchemaDepth = 200;
// Limits how far dialect and resource may recurse when each metaschema names yet another
// metaschema through its own $schema.
constexpr int kMaxMetaschemaChain = 8;
constexpr std::size_t kMaxRegexProgram = 1 << 20;  // instructions of all compiled patterns together

std::optional<Draft> knownDraft(std::string_view u) {
  bool has = false;
  std::string_view f = uri::fragment(u, &has);
  if (has && !f.empty()) return std::nullopt;
  std::string_view base = uri::withoutFragment(u);
  if (base == "http://json-schema.org/draft-04/schema") return Draft::D4;
  if (base == "http://json-schema.org/draft-06/schema") return Draft::D6;
  if (base == "http://json-schema.org/draft-07/schema") return Draft::D7;
  if (base == "https://json-schema.org/draft/2019-09/schema") return Draft::D2019;
  if (base == "https://json-schema.org/draft/2020-12/schema") return Draft::D2020;
  return std::nullopt;
}

// The inverse of knownDraft, without a fragment, so the result can be used directly as a resource
// key.
const char* draftURI(Draft d) {
  switch (d) {
    case Draft::D4: return "http://json-schema.org/draft-04/schema";
    case Draft::D6: return "http://json-schema.org/draft-06/schema";
    case Draft::D7: return "http://json-schema.org/draft-07/schema";
    case Draft::D2019: return "https://json-schema.org/draft/2019-09/schema";
    case Draft::D2020: return "https://json-schema.org/draft/2020-12/schema";
  }
  return "";
}

// Format assertion is on by default only up to draft-07. Every other Vocab field keeps the
// struct's default. Like the other draft comparisons in this code, this relies on D4 < D6 < D7 <
// D2019 < D2020.
Vocab defaultVocab(Draft d) {
  Vocab v;
  v.formatAssertion = d <= Draft::D7;
  return v;
}



// Unicode property escapes may use the long names of general categories and scripts ("\p{Letter}",
// "\p{Script=Greek}"); RE2 knows the short forms, so those are rewritten. Everything else is left to RE2.
std::string re2Syntax(std::string_view p) {
  // Maps the long names of general categories to their short forms. Script names are not in this
  // table and pass through unchanged after their prefix is removed.
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"Letter", "L"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"}, {"Titlecase_Letter", "Lt"},
      {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"}, {"Nonspacing_Mark", "Mn"},
      {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"}, {"Number", "N"}, {"Decimal_Number", "Nd"},
      {"Letter_Number", "Nl"}, {"Other_Number", "No"}, {"Punctuation", "P"}, {"Connector_Punctuation", "Pc"},
      {"Dash_Punctuation", "Pd"}, {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"},
      {"Initial_Punctuation", "Pi"}, {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"}, {"Symbol", "S"},
      {"Math_Symbol", "Sm"}, {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"}, {"Other_Symbol", "So"},
      {"Separator", "Z"}, {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"},
      {"Other", "C"}, {"Control", "Cc"}, {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"},
  };
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A backslash that is the last character is copied as it is.
    if (p[i] != '\\' || i + 1 >= p.size()) {
      out += p[i];
      continue;
    }
    char e = p[i + 1];
    auto close = p.find('}', i + 2);
    // Rewrites only \p{...} or \P{...} where a closing brace follows. Otherwise the escape falls
    // through to the two-character copy below.
    if ((e == 'p' || e == 'P') && i + 2 < p.size() && p[i + 2] == '{' && close != std::string_view::npos) {
      std::string_view name = p.substr(i + 3, close - i - 3);
      // For example, "gc=Letter" becomes "Letter" and then "L", and "Script=Greek" becomes
      // "Greek", which the table leaves as is, giving \p{Greek}.
      for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc="})
        if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
      for (const auto& [longName, shortName] : kNames)
        if (name == longName) name = shortName;
      out += '\\';
      out += e;
      out += '{';
      out += name;
      out += '}';
      // Together with the loop's ++i, this moves past the closing brace.
      i = close;
      continue;
    }
    // Any other escape is copied as a pair and both characters are skipped. So in an escaped
    // backslash followed by "p{...}", the "p" is never taken as a property escape.
    out += p[i];
    out += e;
    ++i;
  }
  return out;
}

bool isSchemaValue(const json::Value& v) { return v.kind == json::Kind::Object || v.kind == json::Kind::Bool; }

}  // namespace

// Holds the working state of one compile call on top of the shared State. Nodes wait in the queue
// until drain compiles them.
struct Builder {
  State& s;
  // Object nodes created by node() that still need compileNode. They are taken from the back, so
  // the order is last in, first out.
  std::vector<Node*> queue;
  // Sum of ProgramSize over every pattern this Builder has compiled, checked against
  // kMaxRegexProgram.
  std::size_t regexProgram = 0;
  std::set<std::string, std::less<>> dynamicNames;  // anchors that $dynamicRef looks up
  bool recursiveUsed = false;                        // a $recursiveRef was compiled

  // Documents are cached by URI, so each is parsed once. The built-in table is checked before the
  // loader, so the built-in metaschemas never reach the loader. Documents added through
  // addResource are already in documentsByURI and are returned from the cache.
  Result<Document*> document(const std::string& u) {
    if (auto it = s.documentsByURI.find(u); it != s.documentsByURI.end()) return it->second;
    std::string text;
    bool builtin = false;
    if (auto b = builtinDocument(u)) {
      text = std::string(*b);
      builtin = true;
    } else {
      auto loaded = s.options.loader(u);
      if (!loaded) return fail(loaded.error());
      text = std::move(*loaded);
    }
    auto parsed = json::parse(text);
    if (!parsed) return fail(wrapf(parsed.error(), "{} is not valid JSON", s.display(u)));
    auto doc = std::make_unique<Document>();
    doc->uri = u;
    doc->root = std::move(*parsed);
    doc->builtin = builtin;
    Document* d = doc.get();
    // s.documents owns the Document. The index holds a plain pointer into it.
    s.documents.push_back(std::move(doc));
    s.documentsByURI[u] = d;
    return d;
  }

  // The draft and vocabularies named by a `$schema` value.
  Status dialect(std::string_view schemaURI, Draft& draft, Vocab& vocab, int chain) {
    // Known draft URIs set the dialect without loading anything.
    if (auto d = knownDraft(schemaURI)) {
      draft = *d;
      vocab = defaultVocab(draft);
      return {};
    }
    if (chain > kMaxMetaschemaChain) return failf("metaschema chain too long at {}", schemaURI);
    std::string u(uri::withoutFragment(schemaURI));
    // A metaschema without its own $schema is read as 2020-12. chain + 1 counts this hop toward
    // kMaxMetaschemaChain.
    auto res = resource(u, Draft::D2020, chain + 1);
    if (!res) return fail(wrapf(res.error(), "unsupported $schema {}", json::quote(schemaURI)));
    Resource* meta = *res;
    draft = meta->draft;
    vocab = defaultVocab(draft);
    const json::Value* vocabs = meta->root->kind == json::Kind::Object ? meta->root->find("$vocabulary") : nullptr;
    // Without a $vocabulary object, or for drafts before 2019-09, the metaschema's draft defaults
    // apply.
    if (!vocabs || vocabs->kind != json::Kind::Object || draft < Draft::D2019) return {};
    Vocab v;
    // These three start off and are turned on only by a listed vocabulary. formatAssertion keeps
    // its default unless a format vocabulary changes it.
    v.applicator = v.unevaluated = v.validation = false;
    std::string prefix = draft == Draft::D2019 ? "https://json-schema.org/draft/2019-09/vocab/"
                                               : "https://json-schema.org/draft/2020-12/vocab/";
    for (const auto& m : vocabs->members) {
      // A member whose value is true means the vocabulary is required. Any other value means it is
      // optional.
      bool required = m.value.kind == json::Kind::Bool && m.value.boolean;
      std::string_view name = m.name;
      bool known = false;
      if (name.starts_with(prefix)) {
        std::string_view k = name.substr(prefix.size());
        known = true;
        if (k == "applicator") {
          v.applicator = true;
          // In 2019-09 the unevaluated keywords belong to the applicator vocabulary.
          if (draft == Draft::D2019) v.unevaluated = true;
        } else if (k == "unevaluated" && draft == Draft::D2020) {
          v.unevaluated = true;
        } else if (k == "validation") {
          v.validation = true;
        } else if (k == "format" && draft == Draft::D2019) {
          // In 2019-09 the format vocabulary asserts only when it is marked required.
          v.formatAssertion = required;
        } else if (k == "format-assertion" && draft == Draft::D2020) {
          v.formatAssertion = true;
        } else if (k == "core" || k == "meta-data" || k == "content" ||
                   (k == "format-annotation" && draft == Draft::D2020)) {
        } else {
          known = false;
        }
      }
      if (!known && required) return failf("unsupported vocabulary {} required by {}", json::quote(name), u);
    }
    vocab = v;
    return {};
  }

  // Creates a resource with the draft and vocabulary of its enclosing resource. An object root
  // with a string $schema overrides both through dialect. emplace leaves any existing entry for u
  // in place.
  Result<Resource*> newResource(const std::string& u, const json::Value* root, Document* doc, Draft inherited,
                                Vocab inheritedVocab, int chain) {
    auto r = std::make_unique<Resource>();
    r->uri = u;
    r->root = root;
    r->doc = doc;
    r->draft = inherited;
    r->vocab = inheritedVocab;
    if (root->kind == json::Kind::Object) {
      if (const json::Value* sch = root->find("$schema"); sch && sch->kind == json::Kind::String) {
        if (auto st = dialect(sch->text, r->draft, r->vocab, chain); !st) return fail(st.error());
      }
    }
    Resource* p = r.get();
    s.resources.push_back(std::move(r));
    s.resourcesByURI.emplace(u, p);
    return p;
  }

  // The resource with this URI, loading its document when needed.
  Result<Resource*> resource(const std::string& u, Draft fallback, int chain) {
    // Scanning registers the document URI and every $id inside it. That is why the lookup is
    // repeated after the scan, and why it fails only if the URI is still missing.
    if (auto it = s.resourcesByURI.find(u); it != s.resourcesByURI.end()) return it->second;
    auto doc = document(u);
    if (!doc) return fail(doc.error());
    if (auto st = scanDocument(*doc, fallback, chain); !st) return fail(st.error());
    if (auto it = s.resourcesByURI.find(u); it != s.resourcesByURI.end()) return it->second;
    return failf("no schema resource {}", u);
  }

  // Only documents that are not built in are queued for a metaschema check, and each is checked
  // with its root resource's draft. Because compile keeps draining pendingChecks until it is
  // empty, a metaschema loaded during a check gets queued and checked too.
  Status scanDocument(Document* d, Draft fallback, int chain) {
    auto root = newResource(d->uri, &d->root, d, fallback, defaultVocab(fallback), chain);
    if (!root) return fail(root.error());
    if (!d->builtin) s.pendingChecks.emplace_back(d, (*root)->draft);
    return scan(d->root, *root, d, "", 0, chain);
  }

  // One value waiting to be scanned: the resource in effect, its JSON pointer within the document,
  // and its nesting depth.
  struct Item {
    const json::Value* v;
    Resource* res;
    std::string ptr;
    int depth;
  };

  // Walks the document with an explicit stack. For each object it records the resource it belongs
  // to, any new resources its $id creates, and any anchors, in s.places and the resources' anchor
  // maps. node() and resolveRef rely on this information later.
  Status scan(const json::Value& start, Resource* startRes, Document* doc, std::string startPtr, int startDepth,
              int chain) {
    std::vector<Item> work{{&start, startRes, std::move(startPtr), startDepth}};
    while (!work.empty()) {
      Item it = std::move(work.back());
      work.pop_back();
      const json::Value& v = *it.v;
      // Values that already have a place are skipped. This makes repeated visits and resolveRef's
      // rescans do nothing.
      if (s.places.count(&v)) continue;
      if (it.depth > kMaxSchemaDepth)
        return failf("schema nesting deeper than {} levels in {}", kMaxSchemaDepth, s.display(doc->uri));
      Resource* res = it.res;
      // Booleans get a place but carry no keywords or children.
      if (v.kind != json::Kind::Object) {
        s.places[&v] = Place{res, doc, it.ptr};
        continue;
      }
      Draft draft = res->draft;
      bool legacy = draft <= Draft::D7;
      // Draft-04 spells the identifier "id".
      const json::Value* id = v.find(draft == Draft::D4 ? "id" : "$id");
      // Up to draft-07, $ref overrides its siblings, so an $id beside a $ref is ignored.
      if (id && id->kind == json::Kind::String && !(legacy && v.find("$ref"))) {
        auto resolved = uri::resolve(res->uri, id->text);
        if (!resolved) return failf("invalid identifier {} at {}", json::quote(id->text), s.display(doc->uri + "#" + it.ptr));
        std::string base(uri::withoutFragment(*resolved));
        std::string frag(uri::fragment(*resolved));
        // A fragment-only id, or one that resolves to the current URI, does not start a new
        // resource.
        if (!id->text.starts_with("#") && base != res->uri) {
          // Fails when the same base URI is already registered for a different value. Meeting the
          // same value again is allowed.
          if (auto existing = s.resourcesByURI.find(base);
              existing != s.resourcesByURI.end() && existing->second->root != &v) {
            return failf("duplicate schema identifier {}", base);
          }
          // At a resource's own root the $id adds a second key for the same resource. res->uri
          // moves to the new base, so nested relative ids and references resolve against it.
          if (&v == res->root) {
            s.resourcesByURI.emplace(base, res);
            res->uri = base;
          } else {
            // An embedded resource. Its own $schema may change the draft, so legacy is recomputed.
            auto nr = newResource(base, &v, doc, res->draft, res->vocab, chain);
            if (!nr) return fail(nr.error());
            res = *nr;
            draft = res->draft;
            legacy = draft <= Draft::D7;
          }
        }
        // Up to draft-07, a plain-name fragment id acts as an anchor: "id": "#foo" registers
        // "foo". Pointer fragments such as "#/a" do not.
        if (legacy && !frag.empty() && frag.front() != '/') res->anchors[frag] = &v;
      }
      if (!legacy) {
        if (const json::Value* a = v.find("$anchor"); a && a->kind == json::Kind::String) res->anchors[a->text] = &v;
        if (draft == Draft::D2020) {
          // A $dynamicAnchor can also be reached as an ordinary anchor. It is recorded a second
          // time for drain and for $dynamicRef.
          if (const json::Value* a = v.find("$dynamicAnchor"); a && a->kind == json::Kind::String) {
            res->anchors[a->text] = &v;
            res->dynamicAnchors[a->text] = &v;
          }
        }
        // $recursiveAnchor is honoured only at a resource's root and only as a boolean.
        if (draft == Draft::D2019 && &v == res->root) {
          if (const json::Value* a = v.find("$recursiveAnchor"); a && a->kind == json::Kind::Bool) res->recursiveAnchor = a->boolean;
        }
      }
      // This is recorded after any switch of resource, so the value belongs to the resource its
      // own $id starts.
      s.places[&v] = Place{res, doc, it.ptr};
      auto push = [&](const json::Value& child, std::string ptr) {
        // Only objects and booleans are queued. For example, the string arrays under
        // "dependencies" are dropped here.
        if (isSchemaValue(child)) work.push_back({&child, res, std::move(ptr), it.depth + 1});
      };
      for (const auto& m : v.members) {
        const std::string& k = m.name;
        const json::Value& c = m.value;
        // Numbers, strings and nulls can hold no subschema.
        if (c.kind != json::Kind::Object && c.kind != json::Kind::Bool && c.kind != json::Kind::Array) continue;
        auto base = [&] { return it.ptr + "/" + escapeToken(k); };
        // Keywords whose value is a single schema.
        if (k == "additionalItems" || k == "additionalProperties" || k == "contains" || k == "not" ||
            k == "propertyNames" || k == "if" || k == "then" || k == "else" || k == "unevaluatedItems" ||
            k == "unevaluatedProperties" || k == "contentSchema") {
          push(c, base());
        } else if (k == "items" || k == "allOf" || k == "anyOf" || k == "oneOf" || k == "prefixItems") {
          if (c.kind == json::Kind::Array) {
            for (std::size_t i = 0; i < c.items.size(); ++i) push(c.items[i], base() + "/" + std::to_string(i));
          } else {
            push(c, base());
          }
        } else if (k == "properties" || k == "patternProperties" || k == "definitions" || k == "$defs" ||
                   k == "dependentSchemas" || k == "dependencies") {
          if (c.kind == json::Kind::Object)
            for (const auto& p : c.members) push(p.value, base() + "/" + escapeToken(p.name));
        }
      }
    }
    return {};
  }

  // Resolves a reference from a node to a compiled node.
  Result<Node*> resolveRef(Node* from, std::string_view ref, std::string* absolute = nullptr) {
    auto target = uri::resolve(from->resource->uri, ref);
    if (!target) return failf("invalid reference {}", json::quote(ref));
    // When asked, the caller also receives the fully resolved URI.
    if (absolute) *absolute = *target;
    std::string base(uri::withoutFragment(*target));
    std::string frag = uri::percentDecode(uri::fragment(*target));
    auto res = resource(base, from->draft, 0);
    if (!res) return fail(wrapf(res.error(), "cannot resolve reference {}", json::quote(ref)));
    Resource* r = *res;
    const json::Value* v = r->root;
    if (frag.empty()) {
    } else if (frag.front() == '/') {
      std::string ptr;
      // The walk starts from the resource root's own pointer in its document. For example, a root
      // at "/$defs/x" and the fragment "/properties/a" give the pointer "/$defs/x/properties/a".
      if (auto p = s.places.find(v); p != s.places.end()) ptr = p->second.pointer;
      std::size_t pos = 1;
      while (true) {
        std::size_t next = frag.find('/', pos);
        std::string tok = frag.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        std::string dec;
        for (std::size_t i = 0; i < tok.size(); ++i) {
          // "~0" decodes to "~" and "~1" to "/". A "~" followed by anything else is kept as it is.
          if (tok[i] == '~' && i + 1 < tok.size() && (tok[i + 1] == '0' || tok[i + 1] == '1')) {
            dec += tok[i + 1] == '0' ? '~' : '/';
            ++i;
          } else {
            dec += tok[i];
          }
        }
        const json::Value* child = nullptr;
        if (v->kind == json::Kind::Object) {
          child = v->find(dec);
        } else if (v->kind == json::Kind::Array) {
          // An array index must be all digits, with no leading zero except "0" itself, and shorter
          // than 10 digits so stoul stays in range. "3" selects the fourth item if it exists,
          // while "03" and "" select nothing.
          bool digits = !dec.empty() && dec.find_first_not_of("0123456789") == std::string::npos &&
                        (dec.size() == 1 || dec[0] != '0') && dec.size() < 10;
          if (digits && std::stoul(dec) < v->items.size()) child = &v->items[std::stoul(dec)];
        }
        if (!child) return failf("cannot resolve reference {}: no such location", json::quote(ref));
        v = child;
        ptr += "/" + escapeToken(dec);
        if (next == std::string::npos) break;
        pos = next + 1;
      }
      // The pointer may end where no scan has been, such as under an unknown keyword. It is
      // scanned now as part of resource r, starting at depth 0.
      if (!s.places.count(v)) {
        if (!isSchemaValue(*v)) return failf("reference {} does not name a schema", json::quote(ref));
        if (auto st = scan(*v, r, r->doc, ptr, 0, 0); !st) return fail(st.error());
      }
    } else {
      auto a = r->anchors.find(frag);
      if (a == r->anchors.end()) return failf("cannot resolve reference {}: no anchor {}", json::quote(ref), json::quote(frag));
      v = a->second;
    }
    return node(v);
  }

  // Creates at most one Node per value. It is entered in nodesByValue before any work, so
  // references back to a node in progress find it. Booleans are complete at once. Objects are
  // queued for compileNode. Other kinds fail.
  Result<Node*> node(const json::Value* v) {
    if (auto it = s.nodesByValue.find(v); it != s.nodesByValue.end()) return it->second;
    auto p = s.places.find(v);
    if (p == s.places.end()) return failf("internal error: schema not scanned");
    Node& n = s.nodes.emplace_back();
    s.nodesByValue[v] = &n;
    n.json = v;
    n.resource = p->second.resource;
    n.draft = n.resource->draft;
    // The location is the document URI, "#", and the scan pointer, for example
    // "a.json#/properties/x".
    n.location = p->second.doc->uri + "#" + p->second.pointer;
    if (v->kind == json::Kind::Bool) {
      n.isBool = true;
      n.boolValue = v->boolean;
    } else if (v->kind != json::Kind::Object) {
      return failf("schema at {} must be an object or a boolean", s.display(n.location));
    } else {
      queue.push_back(&n);
    }
    return &n;
  }

  Result<Node*> child(Node& n, const json::Value& v, std::string_view keyword) {
    if (!isSchemaValue(v)) return failf("{} at {} must be a schema", keyword, s.display(n.location));
    if (!s.places.count(&v)) {
      // Subschemas in places the scan does not visit (an unknown keyword's value) keep the parent's resource.
      return failf("{} at {} is not a schema location", keyword, s.display(n.location));
    }
    return node(&v);
  }

  // Accepts only a JSON number that Decimal parses as a non-negative integer. For example, -1, 1.5
  // and "3" (a string) all fail.
  Status count(Node& n, const json::Value& v, std::string_view keyword, std::optional<std::uint64_t>& out) {
    Decimal d;
    if (v.kind != json::Kind::Number || !Decimal::parse(v.text, d) || !d.integer() || d.negative)
      return failf("{} at {} must be a non-negative integer", keyword, s.display(n.location));
    out = d.count();
    return {};
  }

  Status number(Node& n, const json::Value& v, std::string_view keyword, Decimal& out) {
    if (v.kind != json::Kind::Number || !Decimal::parse(v.text, out))
      return failf("{} at {} must be a number", keyword, s.display(n.location));
    return {};
  }

  // Each pattern is limited to 2 << 20 bytes (2,097,152) of RE2 memory, and RE2's own logging is
  // switched off. The pattern is compiled after re2Syntax rewrites it, but errors quote the text
  // as written.
  Result<std::unique_ptr<RE2>> regex(Node& n, const std::string& text, std::string_view keyword) {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(std::int64_t(2) << 20);
    auto re = std::make_unique<RE2>(re2Syntax(text), o);
    if (!re->ok())
      return failf("invalid regular expression {} in {} at {}: {}", json::quote(text), keyword, s.display(n.location),
                   re->error());
    // Many small patterns that expand to large programs would otherwise add up without bound.
    regexProgram += re->ProgramSize();
    if (regexProgram > kMaxRegexProgram)
      return failf("regular expressions of {} too large in total", s.display(n.resource->doc->uri));
    return re;
  }

  // Reads the keywords that apply under the node's draft and vocabulary into the Node's fields,
  // and turns subschemas into child Nodes through resolveRef and child. The node is marked trivial
  // when no keyword had an effect.
  Status compileNode(Node& n) {
    const json::Value& v = *n.json;
    Draft d = n.draft;
    bool legacy = d <= Draft::D7;
    // Up to draft-07 a resource's vocabulary is not consulted, and the draft defaults apply.
    Vocab voc = legacy ? defaultVocab(d) : n.resource->vocab;
    // Format is never asserted inside built-in documents, whatever the options say.
    bool format = (voc.formatAssertion || s.options.assertFormats) && !n.resource->doc->builtin;
    bool any = false;
    // Most keywords are absent: a bit per member name's length and first letter rules them out cheaply.
    auto bit = [](std::string_view k) -> std::uint64_t {
      // The bit index is (length × 7 + the character at index 1, or index 0 for one-character
      // names) mod 64. For "$ref": 4 × 7 + 'r' (114) = 142, and 142 & 63 = 14. Names sharing a bit
      // fall through to find, so a keyword that is present is never missed.
      return std::uint64_t(1) << ((k.size() * 7 + (k.empty() ? 0 : unsigned(k[1 % k.size()]))) & 63);
    };
    std::uint64_t present = 0;
    for (const auto& m : v.members) present |= bit(m.name);
    auto get = [&](std::string_view k) -> const json::Value* {
      if (!(present & bit(k))) return nullptr;
      return v.find(k);
    };

    if (const json::Value* r = get("$ref"); r && r->kind == json::Kind::String) {
      auto t = resolveRef(&n, r->text);
      if (!t) return fail(t.error());
      n.ref = *t;
      any = true;
      // Up to draft-07, $ref replaces every sibling keyword, so nothing else is compiled.
      if (legacy) return {};
    }
    if (d == Draft::D2020) {
      if (const json::Value* r = get("$dynamicRef"); r && r->kind == json::Kind::String) {
        auto t = resolveRef(&n, r->text);
        if (!t) return fail(t.error());
        // The reference is first resolved statically, like $ref.
        n.dynamicRef = *t;
        any = true;
        bool has = false;
        std::string_view frag = uri::fragment(r->text, &has);
        // Only a plain-name fragment whose static target carries a $dynamicAnchor of the same name
        // makes the reference dynamic. For example, "#items" pointing at {"$dynamicAnchor":
        // "items"} does.
        if (has && !frag.empty() && frag.front() != '/') {
          auto da = (*t)->resource->dynamicAnchors.find(frag);
          if (da != (*t)->resource->dynamicAnchors.end() && da->second == (*t)->json) {
            n.dynamicAnchor = std::string(frag);
            // Every resource's anchor of that name may be chosen at evaluation time (see drain).
            dynamicNames.insert(n.dynamicAnchor);
          }
        }
      }
    }
    if (d == Draft::D2019) {
      if (const json::Value* r = get("$recursiveRef"); r && r->kind == json::Kind::String) {
        auto t = resolveRef(&n, r->text);
        if (!t) return fail(t.error());
        n.recursiveRef = *t;
        any = true;
        // Tells drain to compile the root of every resource that has $recursiveAnchor set to true.
        recursiveUsed = true;
      }
    }

    // Each element must be a schema in a scanned place. The first bad element fails the whole
    // node.
    auto list = [&](std::string_view k, std::vector<Node*>& out) -> Status {
      const json::Value* a = get(k);
      if (!a) return {};
      if (a->kind != json::Kind::Array) return failf("{} at {} must be an array", k, s.display(n.location));
      for (const auto& x : a->items) {
        auto c = child(n, x, k);
        if (!c) return fail(c.error());
        out.push_back(*c);
      }
      any = true;
      return {};
    };
    auto single = [&](std::string_view k, Node*& out) -> Status {
      const json::Value* a = get(k);
      if (!a) return {};
      auto c = child(n, *a, k);
      if (!c) return fail(c.error());
      out = *c;
      any = true;
      return {};
    };
    auto named = [&](std::string_view k, std::vector<NamedNode>& out) -> Status {
      const json::Value* a = get(k);
      if (!a) return {};
      if (a->kind != json::Kind::Object) return failf("{} at {} must be an object", k, s.display(n.location));
      for (const auto& m : a->members) {
        auto c = child(n, m.value, k);
        if (!c) return fail(c.error());
        out.push_back({m.name, *c});
      }
      any = true;
      return {};
    };
// Returns a failed Status from the enclosing function. It is only for calls that yield Status, not
// Result.
#define TRY(x)                                   \
  do {                                           \
    if (auto st_ = (x); !st_) return st_;        \
  } while (0)

    if (voc.applicator) {
      TRY(list("allOf", n.allOf));
      TRY(list("anyOf", n.anyOf));
      TRY(list("oneOf", n.oneOf));
      TRY(single("not", n.notNode));
      // if/then/else exist from draft-07 on. then and else are ignored when if is absent.
      if (d >= Draft::D7) {
        TRY(single("if", n.ifNode));
        if (n.ifNode) {
          TRY(single("then", n.thenNode));
          TRY(single("else", n.elseNode));
        }
      }
      TRY(named("properties", n.properties));
      if (const json::Value* pp = get("patternProperties")) {
        if (pp->kind != json::Kind::Object) return failf("patternProperties at {} must be an object", s.display(n.location));
        for (const auto& m : pp->members) {
          auto re = regex(n, m.name, "patternProperties");
          if (!re) return fail(re.error());
          auto c = child(n, m.value, "patternProperties");
          if (!c) return fail(c.error());
          n.patternProperties.push_back({std::move(*re), *c});
        }
        any = true;
      }
      TRY(single("additionalProperties", n.additionalProperties));
      if (d >= Draft::D6) TRY(single("propertyNames", n.propertyNames));
      // Read in every draft. An array lists required names, and strings that are not names are
      // dropped. Any other value must be a schema.
      if (const json::Value* dep = get("dependencies"); dep && dep->kind == json::Kind::Object) {
        for (const auto& m : dep->members) {
          if (m.value.kind == json::Kind::Array) {
            std::vector<std::string> names;
            for (const auto& x : m.value.items)
              if (x.kind == json::Kind::String) names.push_back(x.text);
            n.dependentRequired.emplace_back(m.name, std::move(names));
          } else {
            auto c = child(n, m.value, "dependencies");
            if (!c) return fail(c.error());
            n.dependentSchemas.push_back({m.name, *c});
          }
        }
        any = true;
      }
      // From 2019-09 on, dependentSchemas adds to whatever "dependencies" produced.
      if (!legacy) TRY(named("dependentSchemas", n.dependentSchemas));
      if (d == Draft::D2020) {
        TRY(list("prefixItems", n.prefixItems));
        // In 2020-12, items applies to the elements after prefixItems, and additionalItems is not
        // read.
        TRY(single("items", n.restItems));
      } else if (const json::Value* items = get("items")) {
        // Before 2020-12, array-form items gives the positional schemas and additionalItems the
        // rest. additionalItems is read only in that case.
        if (items->kind == json::Kind::Array) {
          TRY(list("items", n.prefixItems));
          TRY(single("additionalItems", n.restItems));
        } else {
          TRY(single("items", n.restItems));
        }
      }
      if (d >= Draft::D6) {
        TRY(single("contains", n.contains));
        // Only 2020-12 records contains as an annotation.
        n.containsAnnotates = d == Draft::D2020;
      }
    }
    if (voc.unevaluated && !legacy) {
      TRY(single("unevaluatedItems", n.unevaluatedItems));
      TRY(single("unevaluatedProperties", n.unevaluatedProperties));
    }
    if (voc.validation) {
      // Every entry must be one of the seven type names. For example, ["string", "int"] fails on
      // "int". This bit shadows the keyword-presence lambda above.
      if (const json::Value* t = get("type")) {
        auto bit = [](std::string_view name) -> std::uint8_t {
          if (name == "null") return kNull;
          if (name == "boolean") return kBoolean;
          if (name == "object") return kObject;
          if (name == "array") return kArray;
          if (name == "number") return kNumber;
          if (name == "string") return kString;
          if (name == "integer") return kInteger;
          return 0;
        };
        std::vector<const json::Value*> names;
        if (t->kind == json::Kind::Array) {
          for (const auto& x : t->items) names.push_back(&x);
        } else {
          names.push_back(t);
        }
        for (const auto* x : names) {
          std::uint8_t b = x->kind == json::Kind::String ? bit(x->text) : 0;
          if (!b) return failf("unknown type in type at {}", s.display(n.location));
          n.types |= b;
        }
        n.hasTypes = true;
        any = true;
      }
      if (const json::Value* e = get("enum")) {
        if (e->kind != json::Kind::Array) return failf("enum at {} must be an array", s.display(n.location));
        n.enumValues = e;
        any = true;
      }
      if (d >= Draft::D6) {
        if (const json::Value* c = get("const")) {
          n.constValue = c;
          any = true;
        }
      }
      if (const json::Value* m = get("multipleOf")) {
        Decimal x;
        TRY(number(n, *m, "multipleOf", x));
        // Zero and negative divisors fail. For example, 0.5 is accepted and 0 is not.
        if (x.zero() || x.negative) return failf("multipleOf at {} must be greater than 0", s.display(n.location));
        n.multipleOfValue = x;
        any = true;
      }
      // The first pass handles maximum, the second minimum.
      for (bool isMax : {true, false}) {
        const char* k = isMax ? "maximum" : "minimum";
        const char* ek = isMax ? "exclusiveMaximum" : "exclusiveMinimum";
        std::optional<Limit>& lim = isMax ? n.maximum : n.minimum;
        if (const json::Value* m = get(k)) {
          Decimal x;
          TRY(number(n, *m, k, x));
          bool exclusive = false;
          // In draft-04, exclusiveMaximum and exclusiveMinimum are booleans that modify maximum
          // and minimum.
          if (d == Draft::D4) {
            if (const json::Value* e = get(ek); e && e->kind == json::Kind::Bool) exclusive = e->boolean;
          }
          lim = Limit{x, exclusive};
          any = true;
        }
        // From draft-06 on, they are numbers and bounds of their own, so a boolean there fails in
        // number().
        if (d >= Draft::D6) {
          if (const json::Value* e = get(ek)) {
            Decimal x;
            TRY(number(n, *e, ek, x));
            (isMax ? n.exclusiveMaximum : n.exclusiveMinimum) = x;
            any = true;
          }
        }
      }
      struct CountKw {
        const char* name;
        std::optional<std::uint64_t>* out;
      };
      for (auto [name, out] : {CountKw{"maxLength", &n.maxLength}, CountKw{"minLength", &n.minLength},
                               CountKw{"maxItems", &n.maxItems}, CountKw{"minItems", &n.minItems},
                               CountKw{"maxProperties", &n.maxProperties},
                               CountKw{"minProperties", &n.minProperties}}) {
        if (const json::Value* x = get(name)) {
          TRY(count(n, *x, name, *out));
          any = true;
        }
      }
      if (!legacy) {
        // minContains and maxContains do not change any, so they do not keep a node from being
        // trivial.
        if (const json::Value* x = get("minContains")) TRY(count(n, *x, "minContains", n.minContains));
        if (const json::Value* x = get("maxContains")) TRY(count(n, *x, "maxContains", n.maxContains));
      }
      if (const json::Value* p = get("pattern")) {
        if (p->kind != json::Kind::String) return failf("pattern at {} must be a string", s.display(n.location));
        auto re = regex(n, p->text, "pattern");
        if (!re) return fail(re.error());
        n.pattern = std::move(*re);
        n.patternText = p->text;
        any = true;
      }
      // uniqueItems set to false has no effect, so it leaves the node trivial.
      if (const json::Value* u = get("uniqueItems"); u && u->kind == json::Kind::Bool) {
        n.uniqueItems = u->boolean;
        any = any || u->boolean;
      }
      // Only string entries are kept. An empty list has no effect.
      if (const json::Value* r = get("required"); r && r->kind == json::Kind::Array) {
        for (const auto& x : r->items)
          if (x.kind == json::Kind::String) n.required.push_back(x.text);
        any = any || !n.required.empty();
      }
      if (!legacy) {
        if (const json::Value* dr = get("dependentRequired"); dr && dr->kind == json::Kind::Object) {
          for (const auto& m : dr->members) {
            std::vector<std::string> names;
            if (m.value.kind == json::Kind::Array)
              for (const auto& x : m.value.items)
                if (x.kind == json::Kind::String) names.push_back(x.text);
            n.dependentRequired.emplace_back(m.name, std::move(names));
          }
          any = true;
        }
      }
    }
    if (format) {
      if (const json::Value* f = get("format"); f && f->kind == json::Kind::String) {
        // The second argument is true for drafts up to 06. A name formatCheck does not know adds
        // no check and leaves any unchanged.
        n.format = formatCheck(f->text, d <= Draft::D6);
        n.formatName = f->text;
        any = any || n.format;
      }
    }
#undef TRY
    // Nodes with no effective keyword are marked trivial here.
    n.trivial = !any;
    return {};
  }

  // A cycle of references (and allOf, which is always applied) never consumes any part of the value, so
  // evaluation through it cannot end; such schemas are refused here.
  Status checkCycles() {
    // White means not visited, gray means on the current path, and black means finished.
    enum : char { kWhite = 0, kGray, kBlack };
    std::unordered_map<const Node*, char> color;
    // Only $ref and allOf are followed, since these apply to the same value without moving into
    // it.
    auto edges = [](const Node* n) {
      std::vector<const Node*> out;
      if (n->ref) out.push_back(n->ref);
      for (const Node* c : n->allOf) out.push_back(c);
      return out;
    };
    // Runs a depth-first search from every node not yet visited, with an explicit stack of each
    // node and the edges it has left to visit.
    for (const Node& start : s.nodes) {
      if (color[&start] != kWhite) continue;
      std::vector<std::pair<const Node*, std::vector<const Node*>>> stack;
      color[&start] = kGray;
      stack.emplace_back(&start, edges(&start));
      while (!stack.empty()) {
        auto& [n, next] = stack.back();
        if (next.empty()) {
          color[n] = kBlack;
          stack.pop_back();
          continue;
        }
        const Node* c = next.back();
        next.pop_back();
        char& cc = color[c];
        // Reaching a gray node closes a cycle. For example, A with $ref to B, and B with allOf
        // [A], fails at A.
        if (cc == kGray)
          return failf("reference cycle: {} applies itself to the same value without end", s.display(c->location));
        if (cc == kWhite) {
          cc = kGray;
          stack.emplace_back(c, edges(c));
        }
      }
    }
    return {};
  }

  // Compiles everything queued, then the targets that dynamic references may choose at evaluation time, in every
  // resource known by then, until nothing new turns up.
  Status drain() {
    while (true) {
      while (!queue.empty()) {
        Node* n = queue.back();
        queue.pop_back();
        if (auto st = compileNode(*n); !st) return st;
      }
      // Indexes are used because compileNode may load further resources during the pass. The size
      // is read again on every step.
      for (std::size_t i = 0; i < s.resources.size(); ++i) {
        Resource* res = s.resources[i].get();
        for (const auto& name : dynamicNames)
          if (auto x = res->dynamicAnchors.find(name); x != res->dynamicAnchors.end())
            if (auto c = node(x->second); !c) return fail(c.error());
        if (recursiveUsed && res->recursiveAnchor)
          if (auto c = node(res->root); !c) return fail(c.error());
      }
      // node() queued nothing new, so every reachable node has been compiled.
      if (queue.empty()) return {};
    }
  }
};

namespace {

// A location given to the compiler: absolute URIs are kept, file names are taken from the current directory.
std::string absoluteLocation(std::string_view location, const std::string& directory) {
  auto colon = location.find(':');
  auto slash = location.find('/');
  if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash)) {
    // Resolving against an empty reference gives the absolute form. If resolution fails, the text
    // is kept as written.
    auto r = uri::resolve(location, "");
    return r ? *r : std::string(location);
  }
  return uri::fromPath(location, directory);
}

}  // namespace

// The State is shared with every Schema this compiler returns. The base directory is read once,
// here.
Compiler::Compiler(CompileOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.loader) state_->options.loader = loadLocalFile;
  state_->baseDirectory = uri::currentDirectory();
}

Compiler::~Compiler() = default;

// Registers a parsed document under its absolute URI, so references to it use this value and never
// call the loader. It is scanned only when first reached, and is still checked against its
// metaschema because it is not built in. Registering the same URI twice fails.
Status Compiler::addResource(std::string_view location, json::Value document) {
  std::string u = absoluteLocation(location, state_->baseDirectory);
  if (state_->documentsByURI.count(u)) return failf("resource {} is already registered", location);
  auto doc = std::make_unique<Document>();
  doc->uri = u;
  doc->root = std::move(document);
  state_->documentsByURI[u] = doc.get();
  state_->documents.push_back(std::move(doc));
  return {};
}

namespace detail {
Status checkAgainstMetaschema(State& s, Builder& b, Document* doc, Draft draft);
}

// Loads the root resource, checks the documents loaded so far, builds and drains every reachable
// node, refuses reference cycles, and then checks every document loaded during compilation. A
// fragment in location selects a subschema as the root.
Result<Schema> Compiler::compile(std::string_view location) {
  State& s = *state_;
  Builder b{s, {}};
  std::string u = absoluteLocation(location, state_->baseDirectory);
  // 2020-12 is the fallback for documents without $schema unless defaultDialect names a known
  // draft.
  Draft fallback = Draft::D2020;
  if (!s.options.defaultDialect.empty()) {
    auto d = knownDraft(s.options.defaultDialect);
    if (!d) return failf("unsupported default dialect {}", s.options.defaultDialect);
    fallback = *d;
  }
  auto res = b.resource(std::string(uri::withoutFragment(u)), fallback, 0);
  if (!res) return fail(res.error());
  const json::Value* rootValue = (*res)->root;
  if (uri::fragment(u).size()) {
    // A location with a fragment names a subschema.
    Node tmp;
    tmp.resource = *res;
    tmp.draft = (*res)->draft;
    auto t = b.resolveRef(&tmp, "#" + std::string(uri::fragment(u)));
    if (!t) return fail(t.error());
    rootValue = (*t)->json;
  }
  // The schema document is checked against its metaschema before its subschemas are compiled, and every document
  // loaded along the way after.
  std::size_t checked = 0;
  // pendingChecks may grow while this runs, because checking can load further documents. The loop
  // reads the size again after each check.
  while (checked < s.pendingChecks.size()) {
    auto [doc, draft] = s.pendingChecks[checked++];
    if (auto st = checkAgainstMetaschema(s, b, doc, draft); !st) return fail(st.error());
  }
  auto root = b.node(rootValue);
  if (!root) return fail(root.error());
  if (auto st = b.drain(); !st) return fail(st.error());
  if (auto st = b.checkCycles(); !st) return fail(st.error());
  while (checked < s.pendingChecks.size()) {
    auto [doc, draft] = s.pendingChecks[checked++];
    if (auto st = checkAgainstMetaschema(s, b, doc, draft); !st) return fail(st.error());
  }
  Schema out;
  // Shares the state, so the Schema keeps every Node and Document alive.
  out.state_ = state_;
  out.root_ = *root;
  return out;
}

namespace detail {

Status validateWith(const State& s, const Node* root, const json::Value& instance);

// The metaschema comes from the document's own $schema, without its fragment, or else from the
// draft's URI. It is loaded and compiled through the same Builder, so its nodes join the shared
// state and drain compiles them before the document is validated against them.
Status checkAgainstMetaschema(State& s, Builder& b, Document* doc, Draft draft) {
  std::string meta = draftURI(draft);
  if (doc->root.kind == json::Kind::Object) {
    if (const json::Value* sch = doc->root.find("$schema"); sch && sch->kind == json::Kind::String)
      meta = std::string(uri::withoutFragment(sch->text));
  }
  auto mres = b.resource(meta, draft, 0);
  if (!mres) return fail(mres.error());
  auto mnode = b.node((*mres)->root);
  if (!mnode) return fail(mnode.error());
  if (auto st = b.drain(); !st) return fail(st.error());
  if (auto st = validateWith(s, *mnode, doc->root); !st)
    return fail(wrapf(st.error(), "{} does not match its metaschema", s.display(doc->uri)));
  return {};
}

}  // namespace detail

}  // namespace zskill::jsonschema
