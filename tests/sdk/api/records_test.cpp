/*
 * Checks how strictly the API's JSON records are read and what comes out of them. Tables of JSON
 * texts go through one templated loop that calls the record's own deserialize and compares
 * success, or a word in the error, with what the row expects. Since the tables can't see the
 * values read, separate tests take single records apart field by field and compare their readable
 * forms. The tests share no state, so their order doesn't matter.
 */
#include "kelta/sdk/api/records.hpp"

#include <gtest/gtest.h>

using namespace kelta_api;

namespace {

Json parse(const std::string& text) { return Json::parse(text); }

// Each case: the JSON text and, on failure, a word the error must name.
struct Case {
  std::string json;
  bool ok;
  // Left empty, a refused row is checked just for being refused, not for its wording.
  std::string error_names = {};
};

// Record needs a static deserialize whose result has has_value() and error(). The checks are
// EXPECT, so one bad row doesn't hide the rows after it.
template <typename Record>
void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = Record::deserialize(parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : " -> " + r.error());
    // The test of r is needed even for rows that should fail: if such a text was accepted, the
    // check above has reported it and there is no error to read here.
    if (!r && !c.error_names.empty()) {
      EXPECT_NE(r.error().find(c.error_names), std::string::npos) << c.json << " -> " << r.error();
    }
  }
}

}  // namespace

TEST(ApiResponseReader, Table) {
  // A null message or data counts as absent, but a null success is refused like a missing one.
  // Unknown keys are passed over, and since names are case-sensitive, "Success" is just such a
  // key. A value that isn't an object is refused by the record's name.
  check_table<ApiResponse>({
      {R"({"success":true})", true},
      {R"({"success":false,"message":"m","data":[1]})", true},
      {R"({"success":true,"data":null,"message":null})", true},
      {R"({"success":true,"extra":{"deep":[1,2]},"Success":"x"})", true},
      {R"({"message":"only"})", false, "success"},
      {R"({"success":"true"})", false, "boolean"},
      {R"({"success":null})", false, "success"},
      {R"({"success":true,"message":12})", false, "string"},
      {R"("text")", false, "struct ApiResponse"},
      {R"(1)", false, "struct ApiResponse"},
      {R"(true)", false, "struct ApiResponse"},
      {R"(null)", false, "struct ApiResponse"},
      {R"([])", false, "struct ApiResponse"},
  });
  // The table shows that null is accepted; this shows that it becomes an empty optional and not a
  // data value holding JSON null.
  auto r = ApiResponse::deserialize(parse(R"({"success":true,"data":null})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->message, std::nullopt);
  EXPECT_EQ(r->data, std::nullopt);
  auto d = ApiResponse::deserialize(parse(R"({"data":{"z":1,"a":2},"success":false,"message":"hi"})"));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->success);
  EXPECT_EQ(d->message, "hi");
  ASSERT_TRUE(d->data);
  // The keys come back as they were written, z before a. A Json type that sorts its keys would
  // give {"a":2,"z":1} and fail here.
  EXPECT_EQ(d->data->dump(), R"({"z":1,"a":2})");
}

TEST(LoginReaders, Table) {
  // An empty token is still a token, while "accesstoken" in the wrong case counts as missing. A
  // fault inside the nested user, such as the number 7 for its id, fails the whole record.
  check_table<LoginData>({
      {R"({"accessToken":""})", true},
      {R"({"accessToken":"t","name":"N","version":"1.2","user":{"id":"7","username":"u"}})", true},
      {R"({"name":"N"})", false, "accessToken"},
      {R"({"accesstoken":"t"})", false, "accessToken"},
      {R"({"accessToken":5})", false, "string"},
      {R"({"accessToken":"t","user":{"id":7,"username":"u"}})", false, "string"},
      {R"({"accessToken":"t","user":"u"})", false, "struct UserInfo"},
  });
  check_table<UserInfo>({
      {R"({"id":"7","username":"u","nickname":null,"email":"e","domain":"d"})", true},
      {R"({"id":7,"username":"u"})", false, "string"},
      {R"({"id":"7"})", false, "username"},
  });
  // Null data means no login data, but an object is read in full, so {} fails for want of
  // accessToken even though success is true.
  check_table<LoginResponse>({
      {R"({"success":true,"data":{"accessToken":"t"}})", true},
      {R"({"success":false,"message":"bad password","data":null})", true},
      {R"({"success":true,"data":{}})", false, "accessToken"},
  });
  check_table<Domain>({
      {R"({"domain":"corp.example"})", true},
      {R"({"domain":null})", false, "domain"},
      {R"({})", false, "domain"},
  });
}

TEST(LoginReaders, ReadableFormsLeaveTheTokenOut) {
  auto r = LoginResponse::deserialize(parse(
      R"({"success":true,"message":"ok","data":{"accessToken":"SECRET","name":"Zoë \"Z\"",)"
      R"("user":{"id":"1","username":"zoe","email":"z@e"}}})"));
  ASSERT_TRUE(r) << r.error();
  // Fields follow the record's own order, with absent ones shown as None. Quotes inside a string
  // are escaped again, while the ë stays as it is.
  EXPECT_EQ(readable(*r),
            "LoginResponse {success: true, message: Some(\"ok\"), data: Some(LoginData {name: "
            "Some(\"Zoë \\\"Z\\\"\"), user: Some(UserInfo {id: \"1\", username: \"zoe\", nickname: "
            "None, email: Some(\"z@e\"), domain: None}), version: None})}");
  // Kept apart from the exact text above, so that a later change of the expected form can't let
  // the token slip in unnoticed.
  EXPECT_EQ(readable(*r).find("SECRET"), std::string::npos);
  EXPECT_EQ(readable(LoginResponse{}), "LoginResponse {success: false, message: None, data: None}");
}

TEST(VmInfoReader, Table) {
  const std::string base = R"("vmid":"v1","vmname":"Desk")";
  // Joins the two fixed fields and rest into one object: "status":"running" gives
  // {"vmid":"v1","vmname":"Desk","status":"running"}. An empty rest would leave a trailing comma,
  // so the row without a status builds its braces itself.
  auto with = [&](const std::string& rest) { return "{" + base + "," + rest + "}"; };
  // A status is either a bare name or an object with exactly one name set to null, so {} and two
  // names are both refused. template must fit a signed 32-bit integer: 2147483647 passes and
  // 2147483648 doesn't. 1.0 and 1e0 are refused although their value is whole, because they are
  // written as floating-point numbers.
  check_table<VmInfo>({
      {with(R"("status":"running")"), true},
      {with(R"("status":{"paused":null})"), true},
      {with(R"("status":"Running")"), false, "unknown variant `Running`"},
      {with(R"("status":"")"), false, "unknown variant"},
      {with(R"("status":" running")"), false, "unknown variant"},
      {with(R"("status":{"paused":1})"), false, "status"},
      {with(R"("status":{"paused":null,"running":null})"), false, "status"},
      {with(R"("status":{})"), false, "status"},
      {with(R"("status":3)"), false, "status"},
      {with(R"("status":null)"), false, "status"},
      {"{" + base + "}", false, "missing field `status`"},
      {with(R"("status":"stopped","template":0)"), true},
      {with(R"("status":"stopped","template":-2147483648)"), true},
      {with(R"("status":"stopped","template":2147483647)"), true},
      {with(R"("status":"stopped","template":2147483648)"), false, "2147483648"},
      {with(R"("status":"stopped","template":-2147483649)"), false, "-2147483649"},
      {with(R"("status":"stopped","template":1.0)"), false, "template"},
      {with(R"("status":"stopped","template":1e0)"), false, "template"},
      {with(R"("status":"stopped","template":"1")"), false, "template"},
      {with(R"("status":"stopped","template":null)"), true},
      {with(R"("status":"stopped","pool":null)"), true},
      {with(R"("status":"stopped","pool":{})"), true},
      {with(R"("status":"stopped","pool":{"rollback":"false"})"), false, "boolean"},
      {with(R"("status":"stopped","pool":[])"), false, "struct Pool"},
      {with(R"("status":"stopped","backend":1)"), false, "backend"},
      {R"({"VmId":"v1","vmname":"Desk","status":"running"})", false, "missing field `vmid`"},
      {R"({"vmid":"v1","status":"running"})", false, "vmname"},
      {R"("v1")", false, "struct VmInfo"},
  });
}

TEST(VmInfoReader, ValuesAreRead) {
  // The keys are deliberately out of order and include an unknown one, to show that fields are
  // found by name and not by place.
  auto r = VmInfo::deserialize(parse(
      R"({"vmtype":"desktop","template":1,"pool":{"poolname":"P","connecttype":"rdp","rollback":true},)"
      R"("backend":"b","status":{"suspended":null},"vmname":"Desk","vmid":"v1","other":[{}]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->vmid, "v1");
  EXPECT_EQ(r->vmname, "Desk");
  EXPECT_EQ(r->status, VmStatus::Suspended);
  ASSERT_TRUE(r->pool);
  EXPECT_EQ(r->pool->poolname, "P");
  EXPECT_EQ(r->pool->connecttype, "rdp");
  EXPECT_EQ(r->pool->rollback, true);
  EXPECT_EQ(r->backend, "b");
  // The JSON key is "template"; the member has an underscore because the bare word is reserved in
  // C++.
  EXPECT_EQ(r->template_, 1);
  EXPECT_EQ(r->vmtype, "desktop");

  auto empty_pool = VmInfo::deserialize(parse(R"({"vmid":"a","vmname":"b","status":"unknown","pool":{}})"));
  ASSERT_TRUE(empty_pool);
  // An empty object gives a pool that is present with nothing set in it, unlike null or a missing
  // key.
  ASSERT_TRUE(empty_pool->pool);
  EXPECT_FALSE(empty_pool->pool->poolname || empty_pool->pool->connecttype || empty_pool->pool->rollback);
  EXPECT_EQ(empty_pool->template_, std::nullopt);
}

TEST(VmStatusReader, NamesAndReadableForms) {
  struct Row {
    std::string name;
    VmStatus status;
    std::string readable_form;
  } rows[] = {
      {"running", VmStatus::Running, "Running"},
      {"stopped", VmStatus::Stopped, "Stopped"},
      {"suspended", VmStatus::Suspended, "Suspended"},
      {"paused", VmStatus::Paused, "Paused"},
      {"unknown", VmStatus::Unknown, "Unknown"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(deserialize_vm_status(Json(row.name)), row.status);
    // The inner braces make a key and its value, so the row for running reads {"running":null},
    // the object form of the same status.
    EXPECT_EQ(deserialize_vm_status(Json{{row.name, nullptr}}), row.status);
    EXPECT_EQ(readable(row.status), row.readable_form);
    EXPECT_EQ(fmt::format("{}", row.status), row.readable_form);
  }
  auto bad = deserialize_vm_status(Json("halted"));
  ASSERT_FALSE(bad);
  // The error for an unknown name has to list the accepted ones, so a new status needs a row in
  // both this list and the table above.
  for (const char* name : {"running", "stopped", "suspended", "paused", "unknown"}) {
    EXPECT_NE(bad.error().find(name), std::string::npos) << bad.error();
  }
}
