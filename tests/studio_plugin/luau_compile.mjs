// Compiles Lua files with the Luau compiler of the npm package luau-web and fails on the first error:
// the Studio plugin must stay valid Luau while its tests run it under lua5.1.
//   node luau_compile.mjs LUAU_WEB_PACKAGE_DIR FILE...
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'

const [packageDir, ...files] = process.argv.slice(2)
const { LuauState } = await import(pathToFileURL(join(packageDir, 'src', 'index.js')).href)
const state = await LuauState.createAsync()
let failed = false
for (const file of files) {
    try {
        state.loadstring(readFileSync(file, 'utf8'), file, true)
        console.log(`compiled as Luau: ${file}`)
    } catch (error) {
        console.error(`${error.message}`)
        failed = true
    }
}
process.exit(failed ? 1 : 0)
