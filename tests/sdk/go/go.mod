module github.com/halvorn/zelvo

go 1.19
