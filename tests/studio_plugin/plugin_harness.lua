-- Runs the Zelvo Studio plugin under lua5.1 inside the Roblox mocks and answers commands, one JSON object
-- a line on standard input, with one JSON object a line on standard output:
--   {"cmd": "start", "plugin": path, "port": n, "http_enabled": b, "locale": s, "settings": {...}, "asset": {...}}
--   {"cmd": "asset", "asset": {"tree": spec} | {"fail": text} | {"objects_fail": text, "tree": spec}}
--   {"cmd": "set", "http_enabled": b, "refuse_surface": b, "port": n}
--   {"cmd": "run", "seconds": s, "reports": n, "sleep": b}  polls (sleeping as the plugin asks unless sleep
--                                                            is false) until n completions were sent or s passed
--   {"cmd": "click", "button": "auto" | "show" | "preview"}
--   {"cmd": "heartbeat", "dt": s}
--   {"cmd": "insert", "job": {...}}  inserts a job directly, without the bridge: {"ok": b, "error": text}
--   {"cmd": "state"}   the workspace, the widget's texts, output, requests, recordings, loads, settings
package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local cjson = require("cjson")
local socket = require("socket")
local mock = require("roblox_mock")

local world, plugin_module

local function completions()
	local n = 0
	for _, request in ipairs(world.requests) do
		if request.method == "POST" and request.url:find("/complete$") then
			n = n + 1
		end
	end
	return n
end

local commands = {}

function commands.start(c)
	world = mock.world(c)
	local chunk = assert(loadfile(c.plugin))
	setfenv(chunk, setmetatable(world.globals, { __index = _G }))
	plugin_module = chunk()
	assert(world.loop, "the plugin starts its poll loop")
	return { fallback = plugin_module.FALLBACK_STRINGS, protocol = plugin_module.PROTOCOL }
end

function commands.asset(c)
	world.asset = c.asset
	return {}
end

function commands.set(c)
	if c.http_enabled ~= nil then
		world.http_enabled = c.http_enabled
	end
	if c.port ~= nil then
		world.port = c.port
	end
	if c.refuse_surface ~= nil then
		world.refuse_surface = c.refuse_surface
	end
	return {}
end

function commands.run(c)
	local deadline = socket.gettime() + (c.seconds or 10)
	local delays = {}
	local target = c.reports and completions() + c.reports
	repeat
		local delay = plugin_module.app:tick()
		table.insert(delays, delay)
		if target and completions() >= target then
			break
		end
		if c.ticks and #delays >= c.ticks then
			break
		end
		if c.sleep ~= false then
			socket.sleep(delay)
		end
	until socket.gettime() >= deadline
	return { delays = delays, reported = target == nil or completions() >= target }
end

function commands.click(c)
	if c.button == "toolbar" then
		world.plugin.toolbars[1].buttons[1].Click:Fire()
	else
		plugin_module.view[c.button].Activated:Fire()
	end
	return {}
end

function commands.heartbeat(c)
	world.services.RunService.Heartbeat:Fire(c.dt)
	return {}
end

function commands.insert(c)
	local ok, failure = pcall(plugin_module.Insert.run, plugin_module.app.env, c.job)
	return { ok = ok, failure = not ok and tostring(failure) or nil }
end

function commands.state()
	local texts = {}
	for name, item in pairs(plugin_module.view) do
		texts[name] = item.Text
	end
	local selection = {}
	for i, item in ipairs(world.services.Selection:Get()) do
		selection[i] = item.Name
	end
	local toolbar = world.plugin.toolbars[1]
	return {
		workspace = mock.dump(world.services.Workspace),
		texts = texts,
		widget = { title = world.plugin.widget.Title, enabled = world.plugin.widget.Enabled,
			button_active = toolbar.buttons[1].active, toolbar = toolbar.name },
		output = world.output,
		requests = world.requests,
		recordings = world.recordings,
		loaded = world.loaded,
		settings = world.settings,
		selection = selection,
	}
end

-- cjson keeps only 14 significant digits of a number; the tests compare doubles exactly. An empty table
-- is written as {}, which readers take for an empty list too.
local function encode(value)
	if type(value) == "number" then
		if value == math.floor(value) and math.abs(value) < 2 ^ 53 then
			return string.format("%d", value)
		end
		return string.format("%.17g", value)
	elseif type(value) ~= "table" then
		return cjson.encode(value)
	end
	local parts = {}
	if #value > 0 then
		for i, item in ipairs(value) do
			parts[i] = encode(item)
		end
		return "[" .. table.concat(parts, ",") .. "]"
	end
	for key, item in pairs(value) do
		table.insert(parts, cjson.encode(tostring(key)) .. ":" .. encode(item))
	end
	return "{" .. table.concat(parts, ",") .. "}"
end

for line in io.lines() do
	local request = cjson.decode(line)
	local ok, answer = pcall(commands[request.cmd], request)
	if not ok then
		answer = { error = tostring(answer) }
	end
	io.write(encode(answer), "\n")
	io.flush()
end
