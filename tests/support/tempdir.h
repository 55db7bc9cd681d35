// A fresh folder for one test, removed with everything in it afterwards
// (immutable and append-only attributes are cleared where they block removal).
#pragma once

#include <string>

class TempDir {
public:
    // Made under $TMPDIR (or /tmp), or under base when given.
    explicit TempDir(const std::string &base = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// True when running with root's powers (tests that need them skip otherwise).
bool running_as_root();
