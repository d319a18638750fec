# Compiles the inline C# of the VSS storage script with Debian's Mono compiler: the text between
# the script's here-string markers must be a valid C# library on its own.
file(READ ${SCRIPT} text)
string(FIND "${text}" "@'\n" start)
string(FIND "${text}" "\n'@" end)
if(start EQUAL -1 OR end EQUAL -1)
  message(FATAL_ERROR "the script holds no here-string")
endif()
math(EXPR start "${start} + 3")
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${text}" ${start} ${length} csharp)
file(WRITE ${WORK}/vss.cs "${csharp}")
execute_process(COMMAND ${MCS} -target:library -warnaserror -out:${WORK}/vss.dll ${WORK}/vss.cs
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "mcs failed: ${out}${err}")
endif()
