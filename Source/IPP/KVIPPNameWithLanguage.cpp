#include "KVIPPNameWithLanguage.h"

std::string KVIPPNameWithLanguage::description() const
{
    return "\"" + _name.value_or("(null)") + "\" (" + _language.value_or("(null)") + ")";
}
