"""The reference for the /status benchmark: the bridge's /status answer served by FastAPI + uvicorn, the
way a small Python service would serve it (no access log).

Usage: fastapi_status.py PORT
"""
import sys

import uvicorn
from fastapi import FastAPI

app = FastAPI(title="Zelvo Roblox Bridge")


@app.get("/status")
async def status():
    return {
        "status": "ok",
        "bridge": "zelvo-roblox-bridge",
        "version": "1.0.0",
        "authMode": "oauth",
        "dccWebSocket": "ws://127.0.0.1:60690",
        "oauthConfigured": False,
        "connected": False,
        "creatorConfigured": False,
        "user_info": None,
        "authError": None,
        "localization": {"mode": "auto", "locale": "en-us", "studioLocale": None},
    }


if __name__ == "__main__":
    uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[1]), log_level="warning", access_log=False)
