#include "base/url/url.h"

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessaran {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Differential test: the corpus generator (url_corpus/generate.mjs) answers each
// input with a reference parser's components, and every one of ours must agree,
// international domain names included, or differ only where the reference parser
// departs from the standard (below).

const json& corpus() {
  static const json loaded = [] {
    auto script = std::filesystem::path(TESSARAN_SOURCE_DIR) / "tests" / "base" / "url_corpus" / "generate.mjs";
    std::string command = fmt::format("node '{}'", script.string());
    // TESSARAN_URL_CORPUS_SEED=N runs another corpus (digits only: it goes into a shell command).
    if (const char* seed = std::getenv("TESSARAN_URL_CORPUS_SEED");
        seed && *seed && std::string_view(seed).find_first_not_of("0123456789") == std::string_view::npos) {
      command += fmt::format(" --seed {}", seed);
    }
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char chunk[65536];
      std::size_t got;
      while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
      int status = pclose(pipe);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
    }
    return json::parse(out, nullptr, /*allow_exceptions=*/false);
  }();
  return loaded;
}

json our_components(const Url& url) {
  std::string host = url.host().value_or("");
  if (url.port()) host += fmt::format(":{}", *url.port());
  json pairs = json::array();
  for (const auto& [name, value] : url.query_pairs()) pairs.push_back({name, value});
  return {
      {"href", url.href()},
      {"protocol", url.scheme() + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"host", host},
      {"hostname", url.host().value_or("")},
      {"port", url.port() ? std::to_string(*url.port()) : ""},
      {"pathname", url.path()},
      {"search", url.query() && !url.query()->empty() ? "?" + *url.query() : ""},
      {"hash", url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : ""},
      {"origin", url.origin()},
      {"query_pairs", pairs},
  };
}

// Names the components that differ; empty when all agree.
std::string differences(const json& expected, const json& ours) {
  std::string out;
  for (const auto& [key, value] : expected.items()) {
    if (ours.value(key, json()) != value) {
      out += fmt::format("\n    {}: node {} ours {}", key, value.dump(), ours.value(key, json()).dump());
    }
  }
  return out;
}

// The reference parser (the one of the runtime that runs the generator) departs
// from the standard in a few places; there we follow the standard. Each departure is recognised by its exact
// shape, so nothing else can hide behind it, and counted in the output.
enum class NodeDeviation {
  None,
  OpaqueBase,
  EmptyPathAfterDotDot,
  UnresolvedDotSegment,
  DriveLetterPrefix,
  CaretInPath,
};

// "^" is in the path percent-encode set now; Node 20 still leaves it as it is. True
// when `ours` is `node` with some of node's "^" written "%5E", and nothing else apart.
bool same_but_caret_encoded(std::string_view ours, std::string_view node) {
  bool any = false;
  std::size_t i = 0, j = 0;
  while (i < ours.size() && j < node.size()) {
    if (ours.substr(i, 3) == "%5E" && node[j] == '^') {
      i += 3;
      ++j;
      any = true;
    } else if (ours[i] == node[j]) {
      ++i;
      ++j;
    } else {
      return false;
    }
  }
  return any && i == ours.size() && j == node.size();
}

// Every component agrees once the path's "^" are compared as Node writes them.
bool differs_only_by_caret_in_path(const json& expected, const Url& url) {
  const json mine = our_components(url);
  for (const auto& [key, value] : expected.items()) {
    if (mine.value(key, json()) == value) continue;
    if ((key != "href" && key != "pathname") || !value.is_string() ||
        !same_but_caret_encoded(mine[key].get<std::string>(), value.get<std::string>())) {
      return false;
    }
  }
  return true;
}

bool only_path_differs(const json& expected, const Url& url) {
  json mine = our_components(url);
  for (const auto& [key, value] : expected.items()) {
    if (key != "href" && key != "pathname" && mine.value(key, json()) != value) return false;
  }
  return true;
}

NodeDeviation node_deviation(const json& expected, const Result<Url>& ours, const Url* base) {
  if (expected.contains("failure")) return NodeDeviation::None;
  // "x?y#z" against "sc:opaque": the standard fails any relative reference to
  // a base with an opaque path unless it is only a fragment; Node gives "sc:opaque/x?y#z".
  if (!ours) {
    return base && base->has_opaque_path() && ours.error() == "relative URL with a cannot-be-a-base base"
               ? NodeDeviation::OpaqueBase
               : NodeDeviation::None;
  }
  if (differs_only_by_caret_in_path(expected, *ours)) return NodeDeviation::CaretInPath;
  // "sc://h/..": the standard shortens the path and then appends an empty
  // segment ("sc://h/"); Node leaves the path empty ("sc://h").
  const Url& url = *ours;
  if (!url.is_special() && !url.has_opaque_path() && url.path() == "/" && expected["pathname"] == "") {
    std::size_t tail = (url.query() ? url.query()->size() + 1 : 0) + (url.fragment() ? url.fragment()->size() + 1 : 0);
    std::string without_slash = url.href();
    without_slash.erase(without_slash.size() - tail - 1, 1);
    if (expected["href"] == without_slash) return NodeDeviation::EmptyPathAfterDotDot;
  }
  // "http://h/a/.b/../c": Node keeps ".." after a segment that starts with a
  // dot; a parsed path never holds a "." or ".." segment.
  const std::string pathname = expected["pathname"];
  if (!only_path_differs(expected, url)) return NodeDeviation::None;
  // "file:a:b/x/../..": a drive letter is exactly two code points, but Node
  // also keeps a first segment like "a:b" that ".." should remove.
  if (url.scheme() == "file" && pathname.size() > 4 && pathname[0] == '/' &&
      std::isalpha(static_cast<unsigned char>(pathname[1])) && pathname[2] == ':' && pathname[3] != '/' &&
      url.path().size() < pathname.size()) {
    return NodeDeviation::DriveLetterPrefix;
  }
  if (!url.has_opaque_path() && pathname != url.path()) {
    for (std::string_view dots : {"/../", "/./"}) {
      if (pathname.find(dots) != std::string::npos) return NodeDeviation::UnresolvedDotSegment;
    }
    for (std::string_view dots : {"/..", "/."}) {
      if (pathname.ends_with(dots)) return NodeDeviation::UnresolvedDotSegment;
    }
  }
  return NodeDeviation::None;
}

TEST(UrlDifferential, ParseMatchesNodeOverTheCorpus) {
  const json& data = corpus();
  ASSERT_TRUE(data.is_object()) << "could not run the corpus generator with node";
  const json& rows = data["parse"];
  ASSERT_GE(rows.size(), 3000u);

  std::size_t compared = 0, failures = 0, mismatches = 0;
  std::size_t deviations[6] = {};
  std::string report;
  for (const auto& row : rows) {
    const std::string input = row["input"];
    std::optional<Url> base;
    if (row.contains("base")) {
      auto parsed = Url::parse(row["base"].get<std::string>());
      ASSERT_TRUE(parsed) << "base " << row["base"] << ": " << parsed.error();
      base = std::move(*parsed);
    }
    const json& expected = row["expected"];
    auto ours = Url::parse(input, base ? &*base : nullptr);
    ++compared;
    std::string diff;
    if (expected.contains("failure")) {
      ++failures;
      if (ours) diff = fmt::format("\n    node fails, ours gives {}", ours->href());
    } else if (!ours) {
      diff = fmt::format("\n    node gives {}, ours fails: {}", expected["href"].dump(), ours.error());
    } else {
      diff = differences(expected, our_components(*ours));
    }
    if (diff.empty()) continue;
    if (auto deviation = node_deviation(expected, ours, base ? &*base : nullptr); deviation != NodeDeviation::None) {
      ++deviations[static_cast<int>(deviation)];
      continue;
    }
    if (++mismatches <= 40) {
      report +=
          fmt::format("\n  input {}{}{}", json(input).dump(), base ? " base " + json(base->href()).dump() : "", diff);
    }
  }
  std::printf(
      "url differential (node %s): %zu inputs compared (%zu failing in both), %zu where node departs from the "
      "standard (opaque base %zu, empty path after '..' %zu, unresolved dot segment %zu, drive letter prefix %zu, "
      "'^' left in the path %zu), %zu mismatches\n",
      data["node"].get<std::string>().c_str(), compared, failures,
      deviations[1] + deviations[2] + deviations[3] + deviations[4] + deviations[5], deviations[1], deviations[2],
      deviations[3], deviations[4], deviations[5], mismatches);
  EXPECT_EQ(mismatches, 0u) << report;
}

void apply_setter(Url& url, const std::string& setter, std::string_view value) {
  // Node's search and hash setters take "" as removal and drop one leading '?' / '#'.
  auto without = [&](char lead) -> std::optional<std::string_view> {
    if (value.empty()) return std::nullopt;
    return value.front() == lead ? value.substr(1) : value;
  };
  if (setter == "protocol") url.set_scheme(value);
  if (setter == "username") url.set_username(value);
  if (setter == "password") url.set_password(value);
  if (setter == "host") url.set_host(value);
  if (setter == "hostname") url.set_hostname(value);
  if (setter == "port") url.set_port(value);
  if (setter == "pathname") url.set_path(value);
  if (setter == "search") url.set_query(without('?'));
  if (setter == "hash") url.set_fragment(without('#'));
}

// Node 20's setters depart from the standard on non-special URLs in four
// narrow shapes; as above, we follow the standard and count each one.
const char* setter_deviation(const Url& before, const std::string& setter, const std::string& value,
                             const json& expected, const Url& after) {
  const bool no_host_before = !before.host() || before.host()->empty();
  if (differs_only_by_caret_in_path(expected, after)) return "'^' left in the path";
  if (after.is_special()) return nullptr;
  // "sc:/x".host = "h:81": the standard sets host and port; Node drops the port.
  if (setter == "host" && no_host_before && after.port() && expected["port"] == "" &&
      expected["hostname"] == after.host().value_or("")) {
    return "port dropped by the host setter on a URL without a host";
  }
  // Node takes port 0 for the default port of a non-special scheme.
  if ((setter == "protocol" || setter == "host") && after.port() == 0 && expected["port"] == "" &&
      expected["hostname"] == after.host().value_or("")) {
    return "port 0 dropped";
  }
  // "sc:/x?q#f".pathname = "//p": Node drops the query and the fragment.
  if (setter == "pathname" && !before.host() && expected["pathname"] == after.path() && expected["search"] == "" &&
      expected["hash"] == "" && (after.query() || after.fragment())) {
    return "query and fragment dropped by the path setter";
  }
  // "sc:/x".hostname = "": the standard gives the empty host ("sc:///x"); Node keeps none.
  if ((setter == "host" || setter == "hostname") && value.empty() && !before.host() && after.host() == "" &&
      expected["href"] == before.href()) {
    return "empty host not set on a URL without a host";
  }
  return nullptr;
}

TEST(UrlDifferential, SettersMatchNode) {
  const json& data = corpus();
  ASSERT_TRUE(data.is_object()) << "could not run the corpus generator with node";
  std::size_t mismatches = 0;
  std::map<std::string, std::size_t> deviations;
  std::string report;
  for (const auto& row : data["setters"]) {
    auto url = Url::parse(row["href"].get<std::string>());
    ASSERT_TRUE(url) << row["href"];
    const Url before = *url;
    const std::string setter = row["setter"];
    const std::string value = row["value"];
    apply_setter(*url, setter, value);
    std::string diff = differences(row["expected"], our_components(*url));
    if (diff.empty()) continue;
    if (const char* deviation = setter_deviation(before, setter, value, row["expected"], *url)) {
      ++deviations[deviation];
      continue;
    }
    if (++mismatches <= 40) {
      report += fmt::format("\n  {} .{} = {}{}", row["href"].dump(), setter, json(value).dump(), diff);
    }
  }
  std::string counted;
  for (const auto& [reason, count] : deviations) counted += fmt::format(", {} {}", reason, count);
  std::printf("url setters: %zu cases, node departs from the standard in%s; %zu mismatches\n", data["setters"].size(),
              counted.empty() ? " none" : counted.c_str() + 1, mismatches);
  EXPECT_EQ(mismatches, 0u) << report;
}

TEST(UrlDifferential, FormUrlencodedMatchesUrlSearchParams) {
  const json& data = corpus();
  ASSERT_TRUE(data.is_object()) << "could not run the corpus generator with node";
  std::size_t node_bugs = 0;
  for (const auto& row : data["form_parse"]) {
    // For these rows the generator gives the standard's result from TextDecoder:
    // Node 20's URLSearchParams garbles raw non-ASCII next to escapes.
    if (row["node_bug"].get<bool>()) ++node_bugs;
    const std::string input = row["input"];
    SCOPED_TRACE(json(input).dump());
    FormPairs pairs = form_urlencoded_parse(input);
    EXPECT_EQ(json(pairs), row["pairs"]);
    EXPECT_EQ(form_urlencoded_serialize(pairs), row["serialized"].get<std::string>());
  }
  for (const auto& row : data["form_serialize"]) {
    SCOPED_TRACE(row["pairs"].dump());
    EXPECT_EQ(form_urlencoded_serialize(row["pairs"].get<FormPairs>()), row["serialized"].get<std::string>());
  }
  std::printf("form-urlencoded: %zu parse cases (%zu checked against the reference decoder), %zu serialize cases\n",
              data["form_parse"].size(), node_bugs, data["form_serialize"].size());
}

// ---------------------------------------------------------------------------
// What the corpus cannot show: our own API, error texts and the refusals.

Url parsed(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text << ": " << (url ? "" : url.error());
  return url ? *url : Url::parse("about:blank").value();
}

TEST(Url, ComponentsOfTheApi) {
  Url url = parsed("HTTPS://User:Pw@Example.COM:443/a/./b/../c%2fd?x=1+2&y=%C3%A9#Top");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_TRUE(url.is_special());
  EXPECT_EQ(url.username(), "User");
  EXPECT_EQ(url.password(), "Pw");
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.port(), std::nullopt);
  EXPECT_EQ(url.port_or_known_default(), 443);
  EXPECT_EQ(url.path(), "/a/c%2fd");
  EXPECT_EQ(url.path_segments(), (std::vector<std::string>{"a", "c%2fd"}));
  EXPECT_EQ(url.query(), "x=1+2&y=%C3%A9");
  EXPECT_EQ(url.fragment(), "Top");
  EXPECT_EQ(url.origin(), "https://example.com");
  EXPECT_EQ(url.query_pairs(), (FormPairs{{"x", "1 2"}, {"y", "é"}}));

  Url explicit_port = parsed("http://h:8080");
  EXPECT_EQ(explicit_port.port(), 8080);
  EXPECT_EQ(explicit_port.port_or_known_default(), 8080);
  EXPECT_EQ(parsed("tessaran://open").port_or_known_default(), std::nullopt);

  // Empty and absent stay apart.
  Url empty = parsed("sc://h?#");
  EXPECT_EQ(empty.query(), "");
  EXPECT_EQ(empty.fragment(), "");
  Url absent = parsed("sc://h");
  EXPECT_EQ(absent.query(), std::nullopt);
  EXPECT_EQ(absent.fragment(), std::nullopt);
  EXPECT_EQ(parsed("file:///x").host(), "");
  EXPECT_EQ(parsed("mailto:a@b").host(), std::nullopt);
  EXPECT_TRUE(parsed("mailto:a@b").has_opaque_path());
  EXPECT_TRUE(parsed("mailto:a@b").path_segments().empty());
}

TEST(Url, ShellMessageKeepsItsHostAndDecodesItsQuery) {
  Url url = parsed("TESSARAN-WEB-EVENT://Emit?name=tab-url-changed&payload=%7B%22u%22%3A%22a+b%22%7D&bridge=ab");
  EXPECT_EQ(url.scheme(), "tessaran-web-event");
  EXPECT_EQ(url.host(), "Emit") << "opaque hosts are kept as written";
  EXPECT_FALSE(url.is_special());
  EXPECT_EQ(url.origin(), "null");
  auto pairs = url.query_pairs();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"payload", R"({"u":"a b"})"}));

  // Rebuilding the query from kept pairs; no pairs leaves no query at all.
  url.set_query_pairs({{"name", "a b&c"}, {"x", "é"}});
  EXPECT_EQ(url.href(), "tessaran-web-event://Emit?name=a+b%26c&x=%C3%A9");
  url.set_query_pairs({});
  EXPECT_EQ(url.href(), "tessaran-web-event://Emit");
  EXPECT_EQ(url.query(), std::nullopt);
}

TEST(Url, JoinResolvesAgainstThisUrl) {
  Url base = parsed("https://example.com/dir/page?q#f");
  struct Case {
    const char* relative;
    const char* href;
  };
  const Case cases[] = {
      {"x", "https://example.com/dir/x"},       {"../../x", "https://example.com/x"},
      {"?z", "https://example.com/dir/page?z"}, {"#g", "https://example.com/dir/page?q#g"},
      {"//other.org/", "https://other.org/"},   {"", "https://example.com/dir/page?q"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.relative);
    auto joined = base.join(row.relative);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->href(), row.href);
  }
}

TEST(Url, FailuresCarryAShortReason) {
  struct Case {
    const char* input;
    std::string_view error;
  };
  const Case cases[] = {
      {"no-scheme", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://u@/x", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://%FF/", "invalid domain character"},
      {"sc://a^b/", "invalid domain character"},
      {"http://xn--a.\u00DF/", kUrlInvalidIdn},
      {"http://\u00AD/", kUrlInvalidIdn},
      {"http://a\u200Db.example/", kUrlInvalidIdn},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    auto url = Url::parse(row.input);
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error(), row.error);
  }
  Url opaque = parsed("mailto:a@b");
  auto relative = opaque.join("x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "relative URL with a cannot-be-a-base base");
  // Non-special hosts are never run through IDNA: they are percent-encoded as written.
  EXPECT_EQ(parsed("sc://bücher/").host(), "b%C3%BCcher");
}

// Where the standard changed lately (Node 20 still has the older behaviour).
TEST(Url, FollowsTheCurrentStandard) {
  // A space that ends an opaque path before "?" or "#" is kept as "%20", so the URL
  // survives losing its query or fragment.
  EXPECT_EQ(parsed("sc:a ?q").href(), "sc:a%20?q");
  EXPECT_EQ(parsed("sc:a  #f").href(), "sc:a %20#f");
  EXPECT_EQ(parsed("sc:a b").href(), "sc:a b");
  Url opaque = parsed("sc:a ?q#f");
  opaque.set_query(std::nullopt);
  opaque.set_fragment(std::nullopt);
  EXPECT_EQ(opaque.href(), "sc:a%20");
  EXPECT_EQ(parsed(opaque.href()).href(), opaque.href());

  // "^" is in the path percent-encode set.
  EXPECT_EQ(parsed("http://h/a^b").path(), "/a%5Eb");
  EXPECT_EQ(parsed("sc://h/a^b").path(), "/a%5Eb");

  // A port setter given only tabs and newlines keeps the port; only "" removes it.
  Url with_port = parsed("http://h:8080/");
  with_port.set_port("\t\n");
  EXPECT_EQ(with_port.port(), 8080);
  with_port.set_port("");
  EXPECT_EQ(with_port.port(), std::nullopt);

  // International domain names go through UTS #46.
  struct Case {
    const char* input;
    const char* host;
  };
  const Case idn[] = {
      {"http://Bücher.example/", "xn--bcher-kva.example"},
      {"http://b%C3%BCcher.example/", "xn--bcher-kva.example"},
      {"http://XN--bcher-kva.example/", "xn--bcher-kva.example"},
      {"http://日本.jp/", "xn--wgv71a.jp"},
      {"https://faß.de/", "xn--fa-hia.de"},
      {"http://a\u00ADb.example/", "ab.example"},
      // UTS #46 as the standard sets it up: non-transitional, no hyphen rules, no STD3
      // rules, no DNS length limits.
      {"http://a\u2020--/", "xn--a---kp0a"},
      {"http://-\u2020/", "xn----xhn"},
      {"http://\u2665.net/", "xn--g6h.net"},
      {"http://\u1E9E.com/", "xn--zca.com"},
      {"http://a_\u00FC.example/", "xn--a_-yka.example"},
      {"http://a..\u00FC/", "a..xn--tda"},
      // ASCII A-labels are checked like any other, under the same relaxed rules.
      {"http://XN--zca.xn--ZCA/", "xn--zca.xn--zca"},
      {"http://xn--zca.\u00DF/", "xn--zca.xn--zca"},
      {"http://-x.xn--zca/", "-x.xn--zca"},
      {"http://x..xn--zca/", "x..xn--zca"},
      {"http://aa--.example/", "aa--.example"},
  };
  for (const auto& c : idn) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->host(), c.host) << c.input;
  }
  std::string long_label(70, 'a');
  EXPECT_TRUE(parsed("http://" + long_label + "\u00FC.example/").host().value_or("").starts_with("xn--" + long_label));
  // Real failures keep their text: a joiner out of context, bidi rules, invalid Punycode
  // beside non-ASCII text, a domain that maps to nothing. An ASCII domain fails the same
  // where an A-label is not Punycode, decodes to nothing, or decodes to what fails.
  for (const char* refused :
       {"http://a\u200Db.example/", "http://\u05D0a.example/", "http://xn--a.\u00E9/", "http://\u00AD\u00AD/",
        "http://xn--tda\u00E9-.x/", "https://xn--/", "http://xn--a/", "http://a.b.c.xn--pokxncvks/",
        "http://10.0.0.XN--pokxncvks/", "http://xn--ls8h=/", "http://xn--zn7c.com/", "http://xn--1ug.example/",
        "http://xn--mhb.1/", "http://xn--a-yoc/", "file://xn--/p"}) {
    auto url = Url::parse(refused);
    ASSERT_FALSE(url) << refused << " " << url->href();
    EXPECT_EQ(url.error(), kUrlInvalidIdn) << refused;
  }
}

TEST(Url, SettersAdjustWhatTheKindAllowsAndSkipTheRest) {
  // The adjustments a tab recovery makes: scheme, host, no port, path, no query.
  Url url = parsed("http://u:p@old.example:8080/some/where?x=1#frag");
  url.set_scheme("https");
  url.set_host("app.example.com");
  url.set_port("");
  url.set_path("/app");
  url.set_query(std::nullopt);
  EXPECT_EQ(url.href(), "https://u:p@app.example.com/app#frag");

  Url mail = parsed("mailto:someone@example.com?subject=x");
  mail.set_scheme("https");  // special and non-special schemes never swap
  mail.set_host("example.com");
  mail.set_port("8080");
  mail.set_path("/app");
  mail.set_query(std::nullopt);
  EXPECT_EQ(mail.href(), "mailto:someone@example.com");

  Url file = parsed("file:///tmp/x");
  file.set_port("81");
  file.set_username("u");
  EXPECT_EQ(file.href(), "file:///tmp/x");

  // A host that needs IDNA goes through it; an invalid host is refused.
  Url web = parsed("https://example.com/");
  web.set_host("bücher.example");
  EXPECT_EQ(web.href(), "https://xn--bcher-kva.example/");
  web.set_hostname("a b");
  web.set_hostname("a\u200Db");
  EXPECT_EQ(web.href(), "https://xn--bcher-kva.example/");

  web.set_query("a b#c");
  web.set_fragment("x y");
  EXPECT_EQ(web.href(), "https://xn--bcher-kva.example/?a%20b%23c#x%20y");
  EXPECT_EQ(web, parsed("HTTPS://BÜCHER.EXAMPLE/?a%20b%23c#x%20y"));
}

// The corpus counts these departures of Node 20 instead of comparing them;
// here the standard's answers are pinned.
TEST(Url, FollowsTheStandardWhereNodeDeparts) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case parses[] = {
      {"sc://h/..", "sc://h/"},
      {"sc:/..", "sc:/"},
      {"sc://h/a/../..?q", "sc://h/?q"},
      {"http://h/a/.b/../c", "http://h/a/c"},
      {"file:///foo/.bar/../baz.js", "file:///foo/baz.js"},
      {"file:a:b/x/../..", "file:///"},
      {"file:///C:/x/../..", "file:///C:/"},
  };
  for (const auto& row : parses) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(parsed(row.input).href(), row.href);
  }
  auto relative = parsed("sc:opaque").join("x?y#z");
  ASSERT_FALSE(relative) << relative->href();
  EXPECT_EQ(parsed("sc:opaque").join("#z")->href(), "sc:opaque#z");

  Url no_host = parsed("sc:/x?q#f");
  no_host.set_host("h:81");
  EXPECT_EQ(no_host.href(), "sc://h:81/x?q#f");
  Url path = parsed("sc:/x?q#f");
  path.set_path("//p");
  EXPECT_EQ(path.href(), "sc:/.//p?q#f");
  Url empty_host = parsed("sc:/x");
  empty_host.set_hostname("");
  EXPECT_EQ(empty_host.href(), "sc:///x");
  Url port_zero = parsed("foo://h:0/x");
  port_zero.set_scheme("sc");
  EXPECT_EQ(port_zero.href(), "sc://h:0/x");
}

TEST(PercentEncoding, SetsNestAsTheStandardDefines) {
  struct Case {
    PercentEncodeSet set;
    const char* encoded;
  };
  // Every printable ASCII byte that some set encodes, plus a control, DEL and é.
  const std::string sample = " \"#$%&'()+,/:;<=>?@[\\]^`{|}~!*-._\x01\x7F\xC3\xA9";
  const Case cases[] = {
      {PercentEncodeSet::C0Control, " \"#$%&'()+,/:;<=>?@[\\]^`{|}~!*-._%01%7F%C3%A9"},
      {PercentEncodeSet::Fragment, "%20%22#$%&'()+,/:;%3C=%3E?@[\\]^%60{|}~!*-._%01%7F%C3%A9"},
      {PercentEncodeSet::Query, "%20%22%23$%&'()+,/:;%3C=%3E?@[\\]^`{|}~!*-._%01%7F%C3%A9"},
      {PercentEncodeSet::SpecialQuery, "%20%22%23$%&%27()+,/:;%3C=%3E?@[\\]^`{|}~!*-._%01%7F%C3%A9"},
      {PercentEncodeSet::Path, "%20%22%23$%&'()+,/:;%3C=%3E%3F@[\\]%5E%60%7B|%7D~!*-._%01%7F%C3%A9"},
      {PercentEncodeSet::Userinfo,
       "%20%22%23$%&'()+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!*-._%01%7F%C3%A9"},
      {PercentEncodeSet::Component,
       "%20%22%23%24%25%26'()%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!*-._%01%7F%C3%A9"},
      {PercentEncodeSet::FormUrlencoded,
       "%20%22%23%24%25%26%27%28%29%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E%21*-._%01%7F%C3%A9"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(static_cast<int>(row.set));
    EXPECT_EQ(percent_encode(sample, row.set), row.encoded);
    EXPECT_EQ(percent_decode(row.encoded), sample);
  }
  EXPECT_EQ(percent_decode("%zz%4%41%4a%"), "%zz%4AJ%");
  EXPECT_EQ(percent_decode("%00%FF"), std::string("\0\xFF", 2));
}

TEST(FormUrlencoded, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"a\xC3\xA9", "a\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one U+FFFD
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(utf8_with_replacement(row.bytes), row.text);
  }
  EXPECT_EQ(form_urlencoded_parse("a=%FF&b"), (FormPairs{{"a", "\xEF\xBF\xBD"}, {"b", ""}}));
}

}  // namespace
}  // namespace tessaran
