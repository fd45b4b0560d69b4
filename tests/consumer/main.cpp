// Links the two records of a CSV file and prints how many profiles the identity graph holds, then
// shows that the library's errors reach the caller as their own types. The program also uses the
// system's libphonenumber, as a user's program may: velora's own build of it must not meet it.
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <velora/velora.hpp>

static_assert(std::string_view(VELORA_VERSION) == VELORA_PACKAGE_VERSION,
              "the installed header's VELORA_VERSION differs from the package version");

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer PEOPLE.csv\n";
    return 2;
  }
  using namespace velora::id_linker;
  IDLinker linker({.id_graph_properties = {"first_name", "email"}});
  const FieldRegistry fields{{"name", FieldMetadata(FieldType::Text, "first_name")},
                             {"email", FieldMetadata(FieldType::Email, "email")}};
  linker.add(velora::io::InputSource::from_csv(argv[1]), "crm", "id", fields);

  const nlohmann::ordered_json settings = {{"blocking_rules", {{{"columns", {"email"}}}}}};
  const velora::DataFrame graph = linker.process(settings).to_df();
  const std::vector<std::string>& profile_ids = graph.column("profile_id").strings();
  std::cout << "profiles: " << std::set<std::string>(profile_ids.begin(), profile_ids.end()).size() << "\n";

  using i18n::phonenumbers::PhoneNumberUtil;
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  i18n::phonenumbers::PhoneNumber number;
  std::string formatted = "invalid";
  if (util.Parse("020 7946 0958", "GB", &number) == PhoneNumberUtil::NO_PARSING_ERROR && util.IsValidNumber(number)) {
    util.Format(number, PhoneNumberUtil::E164, &formatted);
  }
  std::cout << "phones: " << clean_phone_number("(212) 555-0123").value_or("none") << " " << formatted << "\n";

  linker.close();
  try {
    linker.process(settings);
  } catch (const velora::ValueError& error) {
    std::cout << "after close: " << error.what() << "\n";
  }
  return 0;
}
