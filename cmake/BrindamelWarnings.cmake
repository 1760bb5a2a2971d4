# Warnings are on for every target of the project and the build stays free of them.
add_compile_options(-Wall -Wextra)
