// Checks the real shared objects: every name a folder lists in its
// exports.txt is exported, classic and undecorated names with C linkage, and
// nothing else leaks out (no std:: instantiations, no internals).
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct Symbols {
  std::set<std::string> raw;        // as linked
  std::set<std::string> demangled;  // C++ names without parameters
  std::vector<std::string> all;     // demangled in full, for the leak check
};

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

Symbols readSymbols(const char* library) {
  Symbols s;
  std::string command = std::string("nm -D --defined-only '") + library + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return s;
  std::array<char, 4096> line{};
  while (fgets(line.data(), line.size(), pipe.get())) {
    std::string text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t space = text.rfind(' ');
    if (space == std::string::npos) continue;
    std::string name = text.substr(space + 1);
    const size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    // The version node's own definition, not an export.
    if (name.empty() || text.find(" A ") != std::string::npos) continue;
    s.raw.insert(name);
    std::string full = demangle(name);
    s.all.push_back(full);
    const size_t paren = full.find('(');
    s.demangled.insert(paren == std::string::npos ? full : full.substr(0, paren));
  }
  return s;
}

// Names listed by the folders, split by the library that ships them.
std::vector<std::string> listedExports(bool companion) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  const fs::path root(QV_SOURCE_DIR);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory() && (rel.rfind("build", 0) == 0 || rel[0] == '.')) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() != "exports.txt") continue;
    if ((rel.rfind("errorhandling/", 0) == 0) != companion) continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
      if (!line.empty() && line[0] != '#') names.push_back(line);
    }
  }
  return names;
}

// The classic RPC entry points and the undecorated exports keep C linkage.
bool needsCLinkage(const std::string& name) {
  static const char* const kPrefixes[] = {
      "xdr", "auth", "clnt", "svc", "xprt_", "pmap_", "rpc_", "get_myaddress",
      "reg_service", "QvCnHIM_", "QvRtosAbstractionTime_"};
  static const char* const kNames[] = {"_null_auth",
                                       "initThreadsErrorHandling", "deinitThreadsErrorHandling"};
  for (const char* prefix : kPrefixes) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

void checkListed(const char* library, bool companion, const std::vector<std::string>& required) {
  const Symbols s = readSymbols(library);
  ASSERT_FALSE(s.raw.empty()) << "no symbols read from " << library;
  std::vector<std::string> names = listedExports(companion);
  names.insert(names.end(), required.begin(), required.end());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    if (needsCLinkage(name)) {
      EXPECT_TRUE(s.raw.count(name)) << "missing or not extern \"C\"";
    } else {
      // A class name stands for its members.
      const bool member = std::any_of(s.demangled.begin(), s.demangled.end(),
                                      [&](const std::string& d) { return d.rfind(name + "::", 0) == 0; });
      EXPECT_TRUE(s.raw.count(name) || s.demangled.count(name) || member) << "not exported";
    }
  }
  // And nothing beyond them: each exported symbol is a listed name, a
  // member of a listed class, or the type information of one.
  const std::set<std::string> listed(names.begin(), names.end());
  auto isListed = [&](std::string name) {
    for (const char* prefix : {"typeinfo name for ", "typeinfo for ", "vtable for "}) {
      if (name.rfind(prefix, 0) == 0) name = name.substr(std::strlen(prefix)) + "::";
    }
    for (size_t colon = name.size(); colon != std::string::npos && colon > 0;
         colon = name.rfind("::", colon - 1)) {
      if (listed.count(name.substr(0, colon))) return true;
    }
    return false;
  };
  for (size_t i = 0; i < s.all.size(); ++i) {
    const std::string& full = s.all[i];
    SCOPED_TRACE(full);
    EXPECT_EQ(full.find("std::"), std::string::npos) << "library internals exported";
    EXPECT_EQ(full.rfind("qv::", 0), std::string::npos) << "library internals exported";
    const size_t paren = full.find('(');
    const std::string base = paren == std::string::npos ? full : full.substr(0, paren);
    EXPECT_TRUE(isListed(base)) << "exported but listed in no exports.txt";
  }
}

TEST(Exports, QvONCRPCExportsItsFamiliesAndNothingElse) {
  checkListed(QV_LIB_ONCRPC, false,
              {"initThreadsErrorHandling", "deinitThreadsErrorHandling",
               "QvConnectionStatus_setStatus", "QvConnectionStatus_getStatus",
               "QvConnectionStatus_resetAllStatuses"});
}

TEST(Exports, QvErrorHandlingExportsItsFamiliesAndNothingElse) {
  checkListed(QV_LIB_ERRORHANDLING, true,
              {"QvCErrorManager::getInstance", "QvCErrorList::setError",
               "QvNRtosAbstraction::lockMutex", "QvNRtosAbstraction::select",
               "QvRtosAbstractionTime_getTicks64", "QvRtosAbstractionTime_getTicksPerSec"});
}

// Every defined export with its version node, as objdump -T prints it.
std::vector<std::pair<std::string, std::string>> versionedExports(const char* library) {
  std::vector<std::pair<std::string, std::string>> exports;
  std::string command = std::string("objdump -T '") + library + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return exports;
  std::array<char, 4096> line{};
  while (fgets(line.data(), line.size(), pipe.get())) {
    std::vector<std::string> fields;
    std::string text(line.data());
    for (size_t at = 0; at < text.size();) {
      const size_t start = text.find_first_not_of(" \t\n", at);
      if (start == std::string::npos) break;
      const size_t end = text.find_first_of(" \t\n", start);
      fields.push_back(text.substr(start, end - start));
      at = end == std::string::npos ? text.size() : end;
    }
    // address, flags..., section, size, version, name
    if (fields.size() < 5 || fields[0].size() != 16) continue;
    const auto section = std::find_if(fields.begin(), fields.end(), [](const std::string& f) {
      return f == "*UND*" || f[0] == '.' || f == "*ABS*";
    });
    if (section == fields.end() || *section == "*UND*") continue;
    exports.emplace_back(fields[fields.size() - 2], fields.back());
  }
  return exports;
}

// Each export sits under the library's own version node, and none of the C
// library's names is replaced: in a process that also holds libtirpc or
// calls the C library's bcmp, every caller reaches the library it linked.
TEST(Exports, EveryExportHasItsVersionNodeAndNoCLibraryNameIsReplaced) {
  struct Case {
    const char* library;
    const char* node;
  };
  for (const Case& c : {Case{QV_LIB_ONCRPC, "QVONCRPC_1"},
                        Case{QV_LIB_ERRORHANDLING, "QVERRORHANDLING_1"}}) {
    SCOPED_TRACE(c.library);
    const auto exports = versionedExports(c.library);
    ASSERT_GT(exports.size(), 10u);
    for (const auto& [version, name] : exports) {
      SCOPED_TRACE(name);
      // The node's own definition is listed under its name too.
      EXPECT_TRUE(version == c.node || name == c.node) << "version " << version;
      for (const char* libc : {"bcmp", "bcopy", "bzero", "getrpcbyname", "getrpcbynumber",
                               "memcpy", "malloc", "free"}) {
        EXPECT_NE(name, libc) << "replaces the C library's " << libc;
      }
    }
  }
}

TEST(Exports, SharedObjectLoadsAndRunsByCName) {
  void* library = dlopen(QV_LIB_ONCRPC, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Init = void* (*)();
  using Deinit = void (*)(void*);
  auto init = reinterpret_cast<Init>(dlsym(library, "initThreadsErrorHandling"));
  auto deinit = reinterpret_cast<Deinit>(dlsym(library, "deinitThreadsErrorHandling"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(deinit, nullptr);
  void* holder = init();
  EXPECT_NE(holder, nullptr);
  deinit(holder);
  deinit(nullptr);
  EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
