#include "tests/support/update_site.h"

#include <gtest/gtest.h>

#include "launcher/base/json_record.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace brellium::testing {

Package make_package(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir) {
  ProcessOutcome r = run_process({kPython, std::string(BRELLIUM_SOURCE_DIR) + "/tools/make_update_package.py",
                                  client_dir.string(), "--out", out_dir.string()});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  Record response = Record::parse(slurp(out_dir / "version.json"));
  Package p;
  p.sha256 = response["sha256"].get<std::string>();
  p.zip_bytes = slurp(out_dir / ("brellium_client_" + response["version"].get<std::string>() + ".zip"));
  return p;
}

std::string version_response(const std::string& version, const std::string& url, const std::string& sha) {
  Record r = Record::object();
  r["version"] = version;
  r["download_url"] = url;
  r["sha256"] = sha;
  return r.dump();
}

}  // namespace brellium::testing
